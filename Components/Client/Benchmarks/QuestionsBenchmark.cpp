// QuestionsBenchmark.cpp - string hashing against a plain FNV-1a loop, swapping observations into
// a line against a copying store, and the node-state text against bare stream formatting.

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Client/Questions/HashedString.h"
#include "Client/Questions/NodeCollection.h"
#include "Client/Questions/Observations.h"

namespace {

std::string const& Text() {
    static std::string const text = [] {
        std::mt19937 random( 5 );
        std::string t( 256, ' ' );
        for ( char& c : t ) {
            c = static_cast<char>( 'A' + random() % 58 );
        }
        return t;
    }();
    return text;
}

std::uint32_t PlainFnv( std::string_view text ) {
    std::uint64_t h = 0xCBF29CE484222325ull;
    for ( char c : text ) {
        h = ( h ^ static_cast<unsigned char>( c ) ) * 0x100000001B3ull;
    }
    return static_cast<std::uint32_t>( h );
}

void BM_Hash_PlainFnvBaseline( benchmark::State& state ) {
    std::string_view const text( Text().data(), static_cast<std::size_t>( state.range( 0 ) ) );
    for ( auto _ : state ) {
        benchmark::DoNotOptimize( PlainFnv( text ) );
    }
    state.SetBytesProcessed( static_cast<std::int64_t>( state.iterations() * text.size() ) );
}

void BM_Hash_HashedString( benchmark::State& state ) {
    std::string_view const text( Text().data(), static_cast<std::size_t>( state.range( 0 ) ) );
    if ( HashedString::Hash( text ) != PlainFnv( text ) ) {
        state.SkipWithError( "the hashes disagree" );
    }
    for ( auto _ : state ) {
        benchmark::DoNotOptimize( HashedString::Hash( text ) );
    }
    state.SetBytesProcessed( static_cast<std::int64_t>( state.iterations() * text.size() ) );
}

void BM_Hash_HashedStringCaseInsensitive( benchmark::State& state ) {
    std::string_view const text( Text().data(), static_cast<std::size_t>( state.range( 0 ) ) );
    for ( auto _ : state ) {
        benchmark::DoNotOptimize( HashedString::HashWithCaseFlag( text, true ) );
    }
    state.SetBytesProcessed( static_cast<std::int64_t>( state.iterations() * text.size() ) );
}

BENCHMARK( BM_Hash_PlainFnvBaseline )->Arg( 16 )->Arg( 64 )->Arg( 256 );
BENCHMARK( BM_Hash_HashedString )->Arg( 16 )->Arg( 64 )->Arg( 256 );
BENCHMARK( BM_Hash_HashedStringCaseInsensitive )->Arg( 16 )->Arg( 64 )->Arg( 256 );

// An observation at t with 20 values.
Observation Made( double t ) {
    Observation o{ { AbsoluteTime( t ), AbsoluteTime( t ) },
                   { AbsoluteTime( t - 3600 ), AbsoluteTime( t + 3600 ) },
                   {} };
    for ( std::uint32_t v = 0; v < 20; ++v ) {
        o.values.push_back( { v * 7919u + static_cast<std::uint32_t>( t ), 1.0 } );
    }
    return o;
}

constexpr int LINE_SIZE = 1000;

// The observations of one batch, in time order as reports usually bring them.
std::vector<Observation> const& Batch() {
    static std::vector<Observation> const batch = [] {
        std::vector<Observation> b;
        for ( int i = 0; i < LINE_SIZE; ++i ) {
            b.push_back( Made( i * 10.0 ) );
        }
        return b;
    }();
    return batch;
}

// Fills a line with 1,000 observations, each exchanged into place.
void BM_Observations_InsertBySwapping( benchmark::State& state ) {
    for ( auto _ : state ) {
        state.PauseTiming();
        std::vector<Observation> incoming = Batch();
        auto line = std::make_unique<ObservationLine>();
        state.ResumeTiming();
        for ( Observation& o : incoming ) {
            line->InsertBySwapping( o );
        }
        benchmark::DoNotOptimize( line->size() );
        state.PauseTiming();
        line.reset();
        incoming.clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed( state.iterations() * LINE_SIZE );
}

// The same into a store that copies: a vector in time order and a map by time.
void BM_Observations_CopyingInsertBaseline( benchmark::State& state ) {
    auto const before = []( Observation const& a, Observation const& b ) {
        return a.observed < b.observed;
    };
    for ( auto _ : state ) {
        state.PauseTiming();
        std::vector<Observation> const incoming = Batch();
        auto line = std::make_unique<std::vector<Observation>>();
        auto byTime = std::make_unique<std::map<double, Observation>>();
        state.ResumeTiming();
        for ( Observation const& o : incoming ) {
            line->insert( std::upper_bound( line->begin(), line->end(), o, before ), o );
            byTime->emplace( o.observed.start.Seconds(), o );
        }
        benchmark::DoNotOptimize( line->size() );
        state.PauseTiming();
        line.reset();
        byTime.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed( state.iterations() * LINE_SIZE );
}

BENCHMARK( BM_Observations_InsertBySwapping );
BENCHMARK( BM_Observations_CopyingInsertBaseline );

// 200 sensors of 50 observations of 20 values each, one node.
NodeCollection const& LargeState() {
    static NodeCollection const nodes = [] {
        Node node( 1 );
        for ( std::uint32_t sensor = 0; sensor < 200; ++sensor ) {
            ObservationReport report(
                1, HashedString( 1000 + sensor, "sensor " + std::to_string( sensor ) ), {}, false );
            report.longevity.age = { TimeDifference( 2592000 ), TimeDifference( 2678400 ) };
            report.longevity.valueCount = { 1000, 1000 };
            for ( int i = 0; i < 50; ++i ) {
                report.observations.push_back( Made( 100000000 + i * 60.0 ) );
                for ( ValueWithMultiplicity const& v : report.observations.back().values ) {
                    report.strings.insert( ObservedValue{
                        HashedString( v.hash, "value " + std::to_string( v.hash ) ), {} } );
                }
            }
            node.histories.InsertBySwapping( report );
        }
        NodeCollection c;
        c.AddNode( 1, node );
        return c;
    }();
    return nodes;
}

void BM_NodeState_WriteAndRead( benchmark::State& state ) {
    NodeCollection const& nodes = LargeState();
    std::size_t bytes = 0;
    for ( auto _ : state ) {
        std::string const text = WriteNodeState( nodes );
        NodeCollection read;
        if ( !ReadNodeState( text, read ) ) {
            state.SkipWithError( "the node state did not read back" );
        }
        bytes = text.size();
    }
    state.SetBytesProcessed( static_cast<std::int64_t>( state.iterations() * bytes ) );
}

// The same numbers and texts formatted into an ostringstream and parsed back, without structure.
void BM_NodeState_OStringStreamBaseline( benchmark::State& state ) {
    NodeCollection const& nodes = LargeState();
    std::vector<double> times;
    std::vector<std::uint32_t> hashes;
    std::vector<std::string> texts;
    for ( auto const& [sensor, history] : nodes.GetDefaultNode().histories.Histories() ) {
        texts.push_back( sensor.String() );
        for ( Observation const& o : history.observations ) {
            times.insert( times.end(), { o.observed.start.Seconds(), o.observed.end.Seconds(),
                                         o.validity.start.Seconds(), o.validity.end.Seconds() } );
            for ( ValueWithMultiplicity const& v : o.values ) {
                hashes.push_back( v.hash );
            }
        }
        for ( auto const& [value, line] : history.valuePresence ) {
            texts.push_back( value.value.String() );
            for ( auto const& i : line.intervals ) {
                times.insert( times.end(), { i.start.Seconds(), i.end.Seconds() } );
            }
        }
    }
    std::size_t bytes = 0;
    for ( auto _ : state ) {
        std::ostringstream out;
        out.precision( 15 );
        for ( double t : times ) {
            out << t << ' ';
        }
        for ( std::uint32_t h : hashes ) {
            out << h << " 1\n";
        }
        for ( std::string const& t : texts ) {
            out << t << '\n';
        }
        std::string const text = out.str();
        std::istringstream in( text );
        double t = 0;
        for ( std::size_t i = 0; i < times.size(); ++i ) {
            in >> t;
        }
        std::uint32_t h = 0;
        double m = 0;
        for ( std::size_t i = 0; i < hashes.size(); ++i ) {
            in >> h >> m;
        }
        std::string word;
        while ( in >> word ) {
        }
        benchmark::DoNotOptimize( t + h + m );
        bytes = text.size();
    }
    state.SetBytesProcessed( static_cast<std::int64_t>( state.iterations() * bytes ) );
}

BENCHMARK( BM_NodeState_WriteAndRead )->Unit( benchmark::kMillisecond );
BENCHMARK( BM_NodeState_OStringStreamBaseline )->Unit( benchmark::kMillisecond );

}  // namespace

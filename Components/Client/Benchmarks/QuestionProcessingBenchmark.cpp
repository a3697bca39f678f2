// QuestionProcessingBenchmark.cpp - filter tests against a regular expression compiled at each
// call, question intake against copying and encoding the question, and seen-ID bookkeeping
// against std::set.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <boost/regex.hpp>

#include "Client/Questions/FilterEvaluation.h"
#include "Client/Questions/GlobalKnowledge.h"
#include "Client/Questions/HashedString.h"
#include "Client/Questions/NodeCollection.h"
#include "Client/Questions/NodeProcessingContext.h"
#include "Client/Questions/SeenIDs.h"
#include "Client/Questions/StringReporter.h"
#include "Client/Questions/ValueSystem.h"
#include "Cryptosystem/Authentication.h"
#include "Messages/HypothesisProtocol.h"
#include "Protobuf/QueryMessage314.pb.h"
#include "Runtime/Pseudorandomizer.h"
#include "Runtime/SimulatedClock.h"

namespace {

using Op = QueryMessage::FilterOperation;

Op MakeFilter( std::string text, std::uint32_t flags, std::uint32_t how = 0 ) {
    return Op( 1, how, std::move( text ), flags, AbsoluteTime(), AbsoluteTime(),
               TimeDifference( 3600 ) );
}

ObservedValue const& SampleValue() {
    static ObservedValue const value{
        HashedString( HashedString::Hash( "Linux 6.1.0-13-amd64, x86_64, Debian" ),
                      "Linux 6.1.0-13-amd64, x86_64, Debian" ),
        {} };
    return value;
}

void BM_Filter_Hash( benchmark::State& state ) {
    Op const op = MakeFilter( "", Op::Hash | FilterFlags::Equal, SampleValue().GetHash() );
    for ( auto _ : state ) {
        benchmark::DoNotOptimize( Passes( op, SampleValue() ) );
    }
}

void BM_Filter_String( benchmark::State& state ) {
    Op const op =
        MakeFilter( "Linux 6.1.0-13-amd64, x86_64, Debian", Op::String | FilterFlags::Equal );
    for ( auto _ : state ) {
        benchmark::DoNotOptimize( Passes( op, SampleValue() ) );
    }
}

void BM_Filter_CachedRegex( benchmark::State& state ) {
    Op const op = MakeFilter( "linux [0-9.]+-.*debian", Op::RegexMatch | FilterFlags::IgnoreCase );
    for ( auto _ : state ) {
        benchmark::DoNotOptimize( Passes( op, SampleValue() ) );
    }
}

void BM_Filter_SplitColumns( benchmark::State& state ) {
    Op const op = MakeFilter( "x86_64", Op::String | FilterFlags::Equal | ( ',' << 8 ) );
    for ( auto _ : state ) {
        benchmark::DoNotOptimize( Passes( op, SampleValue() ) );
    }
}

void BM_Filter_RegexCompiledEachCallBaseline( benchmark::State& state ) {
    for ( auto _ : state ) {
        boost::regex const expression( "linux [0-9.]+-.*debian",
                                       boost::regex::ECMAScript | boost::regex::icase );
        benchmark::DoNotOptimize( boost::regex_match( SampleValue().value.String(), expression ) );
    }
}

BENCHMARK( BM_Filter_Hash );
BENCHMARK( BM_Filter_String );
BENCHMARK( BM_Filter_CachedRegex );
BENCHMARK( BM_Filter_SplitColumns );
BENCHMARK( BM_Filter_RegexCompiledEachCallBaseline );

// ---- Intake ----

class NullOutput : public NodeOutputInterface {
public:
    void SendControlToPeerOnly( QueryMessage const& q, bool&, bool ) override {
        benchmark::DoNotOptimize( q.ttl );
    }

    void SendReport( QueryMessage const& q ) override { benchmark::DoNotOptimize( q.ttl ); }

    void SendHypothesisToPeerOnly( Message<Implication> const& ) override {}

    void SendControlToPeerOnly( StringHashMessage const&, bool&, bool ) override {}

    void SendReport( StringHashMessage const& ) override {}
};

class KnownSensors : public PollingSensorGroupInterface {
public:
    bool GetSyncCompletedFlag() const override { return true; }

    std::string GetSensorNameFromHash( std::uint32_t ) const override { return "sensor"; }

    void ScheduleOnDemand( std::uint32_t, std::uint32_t ) override {}

    AbsoluteTime GetSensorEvaluationTime( std::uint32_t, AbsoluteTime t ) const override {
        return t;
    }

    void AddSensorWithParams( std::string const&, AbsoluteTime ) override {}

    void MergeSensorStatistics( QueryMessage314::SensorStatsRequest const&,
                                QueryMessage314::SensorStatsResponse& ) override {}

    void GetDownloadStatuses( std::uint32_t, Node&, AbsoluteTime ) override {}

    void GetManualGroupMembership( std::uint32_t, Node&, AbsoluteTime, ValueSystem& ) override {}

    void GetActionStatuses( std::uint32_t, Node&, AbsoluteTime ) override {}

    void GetIPAddress( std::uint32_t, Node&, AbsoluteTime ) override {}

    void GetComputerName( std::uint32_t, Node&, AbsoluteTime ) override {}

    void GetComputerID( std::uint32_t, Node&, AbsoluteTime ) override {}
};

class NoVerifier : public AuthenticationVerifier {
public:
    void Verify( Range<std::uint8_t const*>, Range<std::uint8_t const*> ) override {}
};

constexpr double kNow = 100000;

// A node that observed 100 sensors, each with three values.
Node ObservedNode() {
    Node node( 7 );
    for ( std::uint32_t sensor = 1; sensor <= 100; ++sensor ) {
        ObservationReport report( 7, HashedString( sensor, "sensor" ), {}, false );
        report.longevity.age = { TimeDifference( 1e6 ), TimeDifference( 2e6 ) };
        report.longevity.valueCount = { 100, 100 };
        Observation o{ { AbsoluteTime( kNow ), AbsoluteTime( kNow ) },
                       { AbsoluteTime( kNow - 10 ), AbsoluteTime( kNow + 10 ) },
                       {} };
        for ( std::string const text : { "alpha", "beta 2.1", "gamma, delta" } ) {
            std::string const value = text + std::to_string( sensor );
            o.values.push_back( { HashedString::Hash( value ), 1 } );
            report.strings.insert(
                ObservedValue{ HashedString( HashedString::Hash( value ), value ), {} } );
        }
        report.observations.push_back( std::move( o ) );
        node.histories.InsertBySwapping( report );
    }
    return node;
}

QueryMessage IntakeQuestion() {
    std::vector<Op> ops;
    ops.push_back( Op( 3, 0, "beta 2.1", Op::String | FilterFlags::Equal, AbsoluteTime(),
                       AbsoluteTime(), TimeDifference( 3600 ) ) );
    ops.push_back( Op( 5, 0, "alpha.*", Op::RegexMatch, AbsoluteTime(), AbsoluteTime(),
                       TimeDifference( 3600 ) ) );
    ops.push_back( Op( 8, 0, "delta8",
                       Op::String | FilterFlags::Equal | ( ',' << 8 ) | ( 2u << 16 ),
                       AbsoluteTime(), AbsoluteTime(), TimeDifference( 3600 ) ) );
    QueryMessage::FilterGroup filter( ops, {}, false, false, false );
    std::vector<std::uint32_t> whats{ 10, 20, 30, 40, 50 };
    std::vector<TimeDifference> ages( 5, TimeDifference( 3600 ) );
    return QueryMessage( 90, 100, 1, 0, 0, AbsoluteTime( kNow + 3600 ), filter, {}, false, 1000, 0,
                         100, 0, 0, 0, 0, 64000, TimeDifference( 10 ), TimeDifference( 10 ),
                         TimeDifference( 5 ), {}, whats, {}, ages, false, false );
}

void BM_Intake_ProcessQuestion( benchmark::State& state ) {
    SimulatedClock clock{ AbsoluteTime( kNow ) };
    NoVerifier verifier;
    GlobalKnowledge knowledge( clock, verifier );
    knowledge.allQuestionsRequireSignature = false;
    ValueSystem values;
    Pseudorandomizer random;
    NullOutput output;
    // Questions never reach the string reporter; it needs a database all the same.
    std::string const path =
        "/tmp/QuestionProcessingBenchmark." + std::to_string( getpid() ) + ".db";
    std::unique_ptr<StringReporterDatabase> database = StringReporterDatabase::New( path );
    StringReporter strings( clock, *database );
    KnownSensors sensors;
    Node const observed = ObservedNode();
    QueryMessage const question = IntakeQuestion();
    std::unique_ptr<NodeCollection> nodes;
    std::unique_ptr<NodeProcessingContext> context;
    std::uint32_t serial = 0;
    for ( auto _ : state ) {
        // The seen-copy table grows with every new resend ID: start afresh now and then.
        if ( serial % 4096 == 0 ) {
            state.PauseTiming();
            context.reset();
            nodes = std::make_unique<NodeCollection>();
            nodes->AddNode( 7, observed );
            context = std::make_unique<NodeProcessingContext>( output, *nodes, knowledge, values,
                                                               random, strings );
            state.ResumeTiming();
        }
        QueryMessage copy( question );
        copy.serial = ++serial;
        context->ProcessQueryMessage( copy, sensors );
        benchmark::DoNotOptimize( copy.ttl );
    }
    context.reset();
    database.reset();
    std::remove( path.c_str() );
}

void BM_Intake_CopyAndEncodeBaseline( benchmark::State& state ) {
    QueryMessage question = IntakeQuestion();
    // Encode a question carrying a row of five values, as a processed one does.
    QueryMessage::SelectResult row;
    row.pluralFlags = { 0 };
    row.singularResults = { 1, 2, 3, 4, 5 };
    row.computerID = 7;
    row.answerTime = AbsoluteTime( kNow );
    question.MutableSelectResults().push_back( row );
    std::vector<std::uint8_t> buffer( 65530 );
    for ( auto _ : state ) {
        QueryMessage copy( question );
        auto const written =
            HypothesisFields::Put( SplitRange<std::uint8_t*>( Range<std::uint8_t*>(
                                       buffer.data(), buffer.data() + buffer.size() ) ),
                                   copy );
        benchmark::DoNotOptimize( written.Fore().size() );
    }
}

BENCHMARK( BM_Intake_ProcessQuestion )->Unit( benchmark::kMicrosecond );
BENCHMARK( BM_Intake_CopyAndEncodeBaseline )->Unit( benchmark::kMicrosecond );

// ---- Seen IDs ----

// Mostly ascending: one ID in 64 arrives 50 places late, one in 8 arrives twice.
std::vector<std::uint32_t> const& ArrivingIDs() {
    static std::vector<std::uint32_t> const ids = [] {
        std::vector<std::uint32_t> v;
        std::vector<std::uint32_t> late;
        std::mt19937 random( 3 );
        for ( std::uint32_t i = 0; i < 20000; ++i ) {
            if ( random() % 64 == 0 ) {
                late.push_back( i );
            } else {
                v.push_back( i );
            }
            if ( random() % 8 == 0 && !v.empty() ) {
                v.push_back( v.back() );
            }
            if ( i % 50 == 0 ) {
                v.insert( v.end(), late.begin(), late.end() );
                late.clear();
            }
        }
        v.insert( v.end(), late.begin(), late.end() );
        return v;
    }();
    return ids;
}

void BM_SeenIDs_SemisortedList( benchmark::State& state ) {
    for ( auto _ : state ) {
        SeenIDList list;
        std::size_t found = 0;
        for ( std::uint32_t id : ArrivingIDs() ) {
            found += list.Has( id );
            list.Add( id );
        }
        benchmark::DoNotOptimize( found );
    }
    state.SetItemsProcessed( std::int64_t( state.iterations() * ArrivingIDs().size() ) );
}

void BM_SeenIDs_StdSetBaseline( benchmark::State& state ) {
    for ( auto _ : state ) {
        std::set<std::uint32_t> set;
        std::size_t found = 0;
        for ( std::uint32_t id : ArrivingIDs() ) {
            found += set.count( id );
            set.insert( id );
        }
        benchmark::DoNotOptimize( found );
    }
    state.SetItemsProcessed( std::int64_t( state.iterations() * ArrivingIDs().size() ) );
}

BENCHMARK( BM_SeenIDs_SemisortedList );
BENCHMARK( BM_SeenIDs_StdSetBaseline );

}  // namespace

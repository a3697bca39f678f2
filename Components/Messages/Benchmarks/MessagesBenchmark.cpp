// MessagesBenchmark.cpp - question encoding and decoding against a plain big-endian copy of the
// same octets, and the demultiplexing of signed messages first time and cached.

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "../Tests/MessageTestSupport.h"
#include "../Tests/QueryTestSupport.h"
#include "../Tests/SigningKey.h"
#include "Messages/MessageDemultiplexer.h"
#include "Messages/VerifyBlock.h"

namespace {

constexpr unsigned kRows = 1000;
constexpr unsigned kColumns = 5;

QueryMessage const& BigQuestion() {
    static QueryMessage const question = [] {
        QuestionParts parts;
        parts.Columns( kColumns );
        for ( unsigned i = 0; i < kRows; ++i ) {
            QueryMessage::SelectResult row = MakeRow( kColumns, {}, {}, i );
            row.singularResults = { i, i + 1, i + 2, i + 3, i + 4 };
            parts.selectResults.push_back( row );
        }
        return parts.Build();
    }();
    return question;
}

Bytes const& EncodedQuestion() {
    static Bytes const bytes = [] {
        Bytes buffer( MAX_DATAGRAM_ON_STREAM_SIZE );
        SplitRange<std::uint8_t*> out = FieldOperator<HypothesisProtocol_1, QueryMessage>::Write(
            AllAsArray( buffer ), HypothesisProtocol_1(), BigQuestion() );
        buffer.resize( out.Fore().size() );
        return buffer;
    }();
    return bytes;
}

void PerRow( benchmark::State& state ) {
    state.counters["per_row"] =
        benchmark::Counter( double( state.iterations() ) * kRows,
                            benchmark::Counter::kIsRate | benchmark::Counter::kInvert );
}

void QueryMessageEncode( benchmark::State& state ) {
    Bytes buffer( MAX_DATAGRAM_ON_STREAM_SIZE );
    for ( auto _ : state ) {
        SplitRange<std::uint8_t*> out = FieldOperator<HypothesisProtocol_1, QueryMessage>::Write(
            AllAsArray( buffer ), HypothesisProtocol_1(), BigQuestion() );
        benchmark::DoNotOptimize( out.Split() );
    }
    PerRow( state );
}

// The baseline: the same octets written as big-endian words from a flat array.
void PlainBigEndianWrite( benchmark::State& state ) {
    std::size_t const words = EncodedQuestion().size() / 4;
    std::vector<std::uint32_t> values( words, 0x01020304 );
    Bytes buffer( EncodedQuestion().size() );
    for ( auto _ : state ) {
        std::uint8_t* out = buffer.data();
        for ( std::uint32_t value : values ) {
            out[0] = std::uint8_t( value >> 24 );
            out[1] = std::uint8_t( value >> 16 );
            out[2] = std::uint8_t( value >> 8 );
            out[3] = std::uint8_t( value );
            out += 4;
        }
        benchmark::DoNotOptimize( buffer.data() );
        benchmark::ClobberMemory();
    }
    PerRow( state );
}

void QueryMessageDecode( benchmark::State& state ) {
    Bytes const& bytes = EncodedQuestion();
    for ( auto _ : state ) {
        QueryMessage question;
        FieldOperator<HypothesisProtocol_1, QueryMessage>::Read( AllAsArray( bytes ),
                                                                 HypothesisProtocol_1(), question );
        benchmark::DoNotOptimize( question.ResultCount() );
    }
    PerRow( state );
}

// The baseline: the same octets read as big-endian words into a vector.
void PlainBigEndianRead( benchmark::State& state ) {
    Bytes const& bytes = EncodedQuestion();
    std::vector<std::uint32_t> values;
    for ( auto _ : state ) {
        values.clear();
        values.reserve( bytes.size() / 4 );
        for ( std::size_t i = 0; i + 4 <= bytes.size(); i += 4 ) {
            values.push_back( ( std::uint32_t( bytes[i] ) << 24 ) |
                              ( std::uint32_t( bytes[i + 1] ) << 16 ) |
                              ( std::uint32_t( bytes[i + 2] ) << 8 ) | bytes[i + 3] );
        }
        benchmark::DoNotOptimize( values.data() );
    }
    PerRow( state );
}

BENCHMARK( QueryMessageEncode );
BENCHMARK( PlainBigEndianWrite );
BENCHMARK( QueryMessageDecode );
BENCHMARK( PlainBigEndianRead );

// Signed questions as datagrams, each distinct, and a demultiplexer whose handler verifies them.
struct SignedRoad {
    SignedRoad( std::size_t cacheSize, unsigned messages ) : key( cacheSize ) {
        demultiplexer.InstallHandler<HypothesisProtocol_1, AuthenticatedBlock>(
            HypothesisProtocol_1(), IntendedForVerificationFromServer(),
            [this]( AuthenticatedBlock const& block, MessageEndpoint&, StopInterface* ) {
                if ( !VerifyBlockWithLogging( block, &key.Verifier() ) ) {
                    std::abort();
                }
            } );
        MessageLabel const label( SimpleMessageLabel( 1, NameOf<AuthenticatedBlock>(),
                                                      IntendedForVerificationFromServer() ) );
        for ( unsigned i = 0; i < messages; ++i ) {
            QuestionParts parts;
            parts.questionID = i;
            auto block = std::make_unique<AuthenticatedBlock>(
                key.Signer(), HypothesisProtocol_1(), IntendedForClientControl(), parts.Build() );
            datagrams.push_back( MakeDatagram( label, *block ) );
        }
    }

    SigningKey key;
    MessageDemultiplexer demultiplexer;
    std::vector<Bytes> datagrams;
};

void Demultiplex( benchmark::State& state, SignedRoad& road ) {
    RecordingEndpoint endpoint;
    std::size_t next = std::size_t( state.thread_index() ) * 7;
    for ( auto _ : state ) {
        Bytes const& datagram = road.datagrams[next++ % road.datagrams.size()];
        road.demultiplexer.Receive( AllAsArray( datagram ), endpoint, nullptr );
    }
}

// A cache of no slots checks every signature: the cost of a message seen the first time.
void DemultiplexSignedFirstTime( benchmark::State& state ) {
    static SignedRoad road( 0, 64 );
    Demultiplex( state, road );
}

// Few messages, so that no two share a slot of the direct-mapped cache (with 64 a collision is
// likely, and each one costs a full check every time round).
void DemultiplexSignedCached( benchmark::State& state ) {
    static SignedRoad road( 16000, 8 );
    Demultiplex( state, road );
}

BENCHMARK( DemultiplexSignedFirstTime )->Threads( 1 )->Threads( 8 )->UseRealTime();
BENCHMARK( DemultiplexSignedCached )->Threads( 1 )->Threads( 8 )->UseRealTime();

}  // namespace

namespace {

// The verification step alone, on a block whose digest is cached.
void VerifyCachedBlock( benchmark::State& state ) {
    static SigningKey key( 16000 );
    static AuthenticatedBlock const block( key.Signer(), HypothesisProtocol_1(),
                                           IntendedForClientControl(), QueryMessage() );
    VerifyBlockWithLogging( block, &key.Verifier() );
    for ( auto _ : state ) {
        benchmark::DoNotOptimize( VerifyBlockWithLogging( block, &key.Verifier() ) );
    }
}

BENCHMARK( VerifyCachedBlock );

}  // namespace

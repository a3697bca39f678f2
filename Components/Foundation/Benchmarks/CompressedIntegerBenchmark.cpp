// CompressedIntegerBenchmark.cpp - the compressed-integer codec against protobuf's varint.

#include <benchmark/benchmark.h>
#include <google/protobuf/io/coded_stream.h>

#include <random>
#include <vector>

#include "Foundation/FieldCodecs.h"

namespace {

constexpr std::size_t VALUES = 4096;

// Values of a random bit length up to maxBits, so every octet count occurs.
std::vector<std::uint64_t> MakeValues( int maxBits ) {
    std::mt19937_64 random( 3 );
    std::vector<std::uint64_t> values( VALUES );
    for ( auto& v : values ) {
        int bits = int( random() % ( maxBits + 1 ) );
        v = bits == 0 ? 0 : random() >> ( 64 - bits );
    }
    return values;
}

void BM_CompressedIntegerWrite( benchmark::State& state ) {
    auto values = MakeValues( int( state.range( 0 ) ) );
    std::vector<std::uint8_t> buffer( VALUES * 10 );
    for ( auto _ : state ) {
        SplitRange<std::uint8_t*> out(
            Range<std::uint8_t*>( buffer.data(), buffer.data() + buffer.size() ) );
        for ( auto v : values ) {
            out = CompressedIntegerProtocol::Write( out, v );
        }
        benchmark::DoNotOptimize( out.Split() );
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed( std::int64_t( state.iterations() * VALUES ) );
}

BENCHMARK( BM_CompressedIntegerWrite )->Arg( 14 )->Arg( 64 );

void BM_ProtobufVarintWrite( benchmark::State& state ) {
    auto values = MakeValues( int( state.range( 0 ) ) );
    std::vector<std::uint8_t> buffer( VALUES * 10 );
    for ( auto _ : state ) {
        std::uint8_t* out = buffer.data();
        for ( auto v : values ) {
            out = google::protobuf::io::CodedOutputStream::WriteVarint64ToArray( v, out );
        }
        benchmark::DoNotOptimize( out );
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed( std::int64_t( state.iterations() * VALUES ) );
}

BENCHMARK( BM_ProtobufVarintWrite )->Arg( 14 )->Arg( 64 );

void BM_CompressedIntegerRead( benchmark::State& state ) {
    auto values = MakeValues( int( state.range( 0 ) ) );
    std::vector<std::uint8_t> buffer( VALUES * 10 );
    SplitRange<std::uint8_t*> written(
        Range<std::uint8_t*>( buffer.data(), buffer.data() + buffer.size() ) );
    for ( auto v : values ) {
        written = CompressedIntegerProtocol::Write( written, v );
    }
    ConstOctetRange encoded( buffer.data(), written.Split() );
    for ( auto _ : state ) {
        SplitRange<std::uint8_t const*> in( encoded );
        std::uint64_t sum = 0;
        for ( std::size_t i = 0; i < VALUES; ++i ) {
            std::uint64_t v;
            in = CompressedIntegerProtocol::Read( in, v );
            sum += v;
        }
        benchmark::DoNotOptimize( sum );
    }
    state.SetItemsProcessed( std::int64_t( state.iterations() * VALUES ) );
}

BENCHMARK( BM_CompressedIntegerRead )->Arg( 14 )->Arg( 64 );

void BM_ProtobufVarintRead( benchmark::State& state ) {
    auto values = MakeValues( int( state.range( 0 ) ) );
    std::vector<std::uint8_t> buffer( VALUES * 10 );
    std::uint8_t* end = buffer.data();
    for ( auto v : values ) {
        end = google::protobuf::io::CodedOutputStream::WriteVarint64ToArray( v, end );
    }
    int size = int( end - buffer.data() );
    for ( auto _ : state ) {
        google::protobuf::io::CodedInputStream in( buffer.data(), size );
        std::uint64_t sum = 0;
        for ( std::size_t i = 0; i < VALUES; ++i ) {
            std::uint64_t v;
            if ( !in.ReadVarint64( &v ) ) {
                state.SkipWithError( "varint read failed" );
                break;
            }
            sum += v;
        }
        benchmark::DoNotOptimize( sum );
    }
    state.SetItemsProcessed( std::int64_t( state.iterations() * VALUES ) );
}

BENCHMARK( BM_ProtobufVarintRead )->Arg( 14 )->Arg( 64 );

}  // namespace

// SignedDispatchBenchmark.cpp - a verified signed pair through both demultiplexers (the digest
// already cached, as for every relay of one server message) against the same volume controls
// sent as a plain message.

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "Messages/AuthenticatedMessageDemultiplexer.h"
#include "Messages/HypothesisVolumeControls.h"
#include "Messages/SignedPair.h"
#include "Messages/Tests/SigningKey.h"
#include "Network/Tests/NullEndpoint.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Finish( Bytes buffer, SplitRange<std::uint8_t*> const& out ) {
    buffer.resize( out.Fore().size() );
    return buffer;
}

void SignedPairDispatch( benchmark::State& state ) {
    SigningKey key;
    AuthenticatedMessageDemultiplexer authenticated( &key.Verifier() );
    MessageDemultiplexer plain;
    ConnectToUpstreamDemultiplexer( plain, HypothesisProtocol_1(),
                                    IntendedForVerificationFromServer(), authenticated );
    unsigned delivered = 0;
    authenticated.InstallHandler<HypothesisProtocol_1, ValueThresholdMessageClear,
                                 ValueThresholdMessageSigned>(
        HypothesisProtocol_1(), IntendedForClientControl(), IntendedForClientControl(),
        [&]( ValueThresholdMessageClear const&, ValueThresholdMessageSigned const&,
             AuthenticatedContext const& ) { ++delivered; } );
    auto const block = std::make_unique<AuthenticatedBlock>( key.Signer(), HypothesisProtocol_1(),
                                                             IntendedForClientControl(),
                                                             ValueThresholdMessageSigned() );
    Bytes buffer( MAX_DATAGRAM_ON_STREAM_SIZE );
    SplitRange<std::uint8_t*> out =
        SplitRange<std::uint8_t*>( AllAsArray( buffer ) ) << MessageLabel(
            SimpleMessageLabel( 1, NameOf<std::pair<LabeledBlock, AuthenticatedBlock>>(),
                                IntendedForVerificationFromServer() ) );
    out = WriteSignedPair( out, ValueThresholdMessageClear(), *block );
    Bytes const datagram = Finish( std::move( buffer ), out );
    NullEndpoint endpoint;
    for ( auto _ : state ) {
        plain.Receive( AllAsArray( datagram ), endpoint, nullptr );
    }
    benchmark::DoNotOptimize( delivered );
}

void PlainDispatch( benchmark::State& state ) {
    MessageDemultiplexer plain;
    unsigned delivered = 0;
    plain.InstallHandler<HypothesisProtocol_1, ValueThresholdMessageSigned>(
        HypothesisProtocol_1(), IntendedForClientControl(),
        [&]( ValueThresholdMessageSigned const&, MessageEndpoint&, StopInterface* ) {
            ++delivered;
        } );
    Bytes buffer( MAX_DATAGRAM_ON_STREAM_SIZE );
    SplitRange<std::uint8_t*> out =
        SplitRange<std::uint8_t*>( AllAsArray( buffer ) ) << MessageLabel( SimpleMessageLabel(
            1, NameOf<ValueThresholdMessageSigned>(), IntendedForClientControl() ) );
    out = FieldOperator<HypothesisProtocol_1, ValueThresholdMessageSigned>::Write(
        out, HypothesisProtocol_1(), ValueThresholdMessageSigned() );
    Bytes const datagram = Finish( std::move( buffer ), out );
    NullEndpoint endpoint;
    for ( auto _ : state ) {
        plain.Receive( AllAsArray( datagram ), endpoint, nullptr );
    }
    benchmark::DoNotOptimize( delivered );
}

}  // namespace

BENCHMARK( PlainDispatch );
BENCHMARK( SignedPairDispatch );

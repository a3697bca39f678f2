// AuthenticatedDemultiplexerFuzz.cpp - fuzz target of signed-message dispatch: the pair and single
// readers in front of the check, and the inner labels and exact bodies read after it.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "Foundation/Assertions.h"
#include "FuzzReplay/FuzzCheck.h"
#include "Messages/AuthenticatedMessageDemultiplexer.h"
#include "Messages/ContentMessages.h"
#include "Messages/HypothesisVolumeControls.h"
#include "Messages/SignedPair.h"
#include "Network/Tests/NullEndpoint.h"

namespace {

// The peer codecs refuse short or over-counted input through their presence checks, so a failed
// check is a refusal here too; crashes and foreign exceptions remain faults.
template <typename F>
bool Refusing( F&& f ) {
    try {
        return Accepts( f );
    } catch ( Assertions::AssertionFailure const& ) {
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput( uint8_t const* data, size_t size ) {
    Assertions::SilenceAssertionFailure( true );
    FuzzLog log;
    // No verifier: every signed message stops at the check; the steps after it run directly.
    AuthenticatedMessageDemultiplexer authenticated( nullptr );
    unsigned delivered = 0;
    authenticated.InstallHandler<HypothesisProtocol_1, ValueThresholdMessageClear,
                                 ValueThresholdMessageSigned>(
        HypothesisProtocol_1(), IntendedForClientControl(), IntendedForClientControl(),
        [&]( ValueThresholdMessageClear const&, ValueThresholdMessageSigned const&,
             AuthenticatedContext const& ) { ++delivered; } );
    authenticated.InstallHandler<HypothesisProtocol_1, ClientSettingMessageSigned>(
        HypothesisProtocol_1(), IntendedForClientControl(),
        [&]( ClientSettingMessageSigned const&, AuthenticatedContext const& ) { ++delivered; } );
    MessageDemultiplexer plain;
    ConnectToUpstreamDemultiplexer( plain, HypothesisProtocol_1(),
                                    IntendedForVerificationFromServer(), authenticated );
    NullEndpoint endpoint;
    Range<std::uint8_t const*> const input( data, data + size );
    Refusing( [&] { plain.Receive( input, endpoint, nullptr ); } );
    FUZZ_CHECK( delivered == 0 );

    auto pair = std::make_unique<std::pair<LabeledBlock, AuthenticatedBlock>>();
    bool const read = Refusing( [&] {
        FieldOperator<HypothesisProtocol_1, std::pair<LabeledBlock, AuthenticatedBlock>>::Read(
            SplitRange<std::uint8_t const*>( input ), HypothesisProtocol_1(), *pair );
    } );
    if ( read ) {
        Refusing( [&] { authenticated.DemultiplexVerifiedPair( *pair, endpoint, nullptr ); } );
        Refusing(
            [&] { authenticated.DemultiplexVerifiedSingle( pair->second, endpoint, nullptr ); } );
    }
    return 0;
}

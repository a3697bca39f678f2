// AuthenticatedMessageDemultiplexerTest.cpp - signed singles and pairs: verification before the
// inner labels, label matching, exact bodies and replaced handlers.

#include "Messages/AuthenticatedMessageDemultiplexer.h"

#include <memory>

#include <gtest/gtest.h>

#include "CodecTestSupport.h"
#include "MessageTestSupport.h"
#include "Messages/ContentMessages.h"
#include "Messages/HypothesisVolumeControls.h"
#include "Messages/SignedPair.h"
#include "SigningKey.h"
#include "TestSupport/CapturedLog.h"

namespace {

using PairOfBlocks = std::pair<LabeledBlock, AuthenticatedBlock>;

Bytes LabelBytes( SimpleMessageLabel const& label ) {
    Bytes buffer( 16 );
    SplitRange<std::uint8_t*> out = SplitRange<std::uint8_t*>( AllAsArray( buffer ) ) << label;
    buffer.resize( out.Fore().size() );
    return buffer;
}

// A labelled message with its 4-octet length: content is the label and the body.
Bytes WithLength( Bytes const& content ) {
    std::uint32_t const n = static_cast<std::uint32_t>( content.size() );
    Bytes out{ std::uint8_t( n >> 24 ), std::uint8_t( n >> 16 ), std::uint8_t( n >> 8 ),
               std::uint8_t( n ) };
    out.insert( out.end(), content.begin(), content.end() );
    return out;
}

// A block over arbitrary labelled content, signed by the key.
std::unique_ptr<AuthenticatedBlock> SignedBlock( AuthenticationCreator& signer,
                                                 Bytes const& content ) {
    auto block = std::make_unique<AuthenticatedBlock>();
    Bytes const octets = WithLength( content );
    block->Block().SetOctetsWithLength( AllAsArray( octets ) );
    Bytes room( signer.MaximumTokenSize() );
    SplitRange<std::uint8_t*> const token = signer.CreateToken(
        SplitRange<std::uint8_t*>( AllAsArray( room ) ), block->Block().Data() );
    block->SetToken( Range<std::uint8_t const*>( token.Fore() ) );
    return block;
}

SimpleMessageLabel Control( RegisteredName<PortableTypeNameNamespace> const& type ) {
    return SimpleMessageLabel( 1, type, IntendedForClientControl() );
}

Bytes PairDatagram( Bytes const& clearContent, AuthenticatedBlock const& block ) {
    MessageLabel const label(
        SimpleMessageLabel( 1, NameOf<PairOfBlocks>(), IntendedForVerificationFromServer() ) );
    return MakeDatagram( label, Concat( { WithLength( clearContent ), Write( block ) } ) );
}

Bytes SingleDatagram( AuthenticatedBlock const& block ) {
    MessageLabel const label( SimpleMessageLabel( 1, NameOf<AuthenticatedBlock>(),
                                                  IntendedForVerificationFromServer() ) );
    return MakeDatagram( label, Write( block ) );
}

ValueThresholdMessageSigned SampleControls() {
    ValueThresholdMessageSigned message;
    message.controls.valueThreshold = 0.25;
    return message;
}

}  // namespace

class AuthenticatedMessageDemultiplexerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_key = std::make_unique<SigningKey>(); }

    static void TearDownTestSuite() { s_key.reset(); }

    AuthenticatedMessageDemultiplexerTest() {
        ConnectToUpstreamDemultiplexer( plain, HypothesisProtocol_1(),
                                        IntendedForVerificationFromServer(), authenticated );
        authenticated.InstallHandler<HypothesisProtocol_1, ValueThresholdMessageClear,
                                     ValueThresholdMessageSigned>(
            HypothesisProtocol_1(), IntendedForClientControl(), IntendedForClientControl(),
            [this]( ValueThresholdMessageClear const& clear,
                    ValueThresholdMessageSigned const& signedPart, AuthenticatedContext const& c ) {
                clears.push_back( clear.value );
                thresholds.push_back( signedPart.controls.valueThreshold );
                EXPECT_EQ( &c.endpoint, &endpoint );
                blocks.emplace_back( c.block.Block().Data().begin(), c.block.Block().Data().end() );
            } );
    }

    Bytes ValueThresholdContent( unsigned short version = 1 ) {
        return Concat(
            { LabelBytes( SimpleMessageLabel( version, NameOf<ValueThresholdMessageSigned>(),
                                              IntendedForClientControl() ) ),
              Write( SampleControls() ) } );
    }

    Bytes ClearContent( std::uint32_t ttl, unsigned short version = 1 ) {
        ValueThresholdMessageClear clear;
        clear.value = ttl;
        return Concat(
            { LabelBytes( SimpleMessageLabel( version, NameOf<ValueThresholdMessageClear>(),
                                              IntendedForClientControl() ) ),
              Write( clear ) } );
    }

    void Receive( Bytes const& datagram ) {
        plain.Receive( AllAsArray( datagram ), endpoint, nullptr );
    }

    static std::unique_ptr<SigningKey> s_key;
    MessageDemultiplexer plain;
    AuthenticatedMessageDemultiplexer authenticated{ &s_key->Verifier() };
    RecordingEndpoint endpoint;
    std::vector<std::uint32_t> clears;
    std::vector<double> thresholds;
    std::vector<Bytes> blocks;
};

std::unique_ptr<SigningKey> AuthenticatedMessageDemultiplexerTest::s_key;

TEST_F( AuthenticatedMessageDemultiplexerTest, VerifiedPairsReachTheirHandlerWithTheirBlock ) {
    CapturedLog log;
    auto const block = SignedBlock( s_key->Signer(), ValueThresholdContent() );
    Receive( PairDatagram( ClearContent( 5 ), *block ) );
    // The clear part is not signed: a relay's new clear part verifies as before.
    Receive( PairDatagram( ClearContent( 4 ), *block ) );
    EXPECT_EQ( clears, ( std::vector<std::uint32_t>{ 5, 4 } ) );
    EXPECT_EQ( thresholds, ( std::vector<double>{ 0.25, 0.25 } ) );
    Bytes const signedOctets( block->Block().Data().begin(), block->Block().Data().end() );
    EXPECT_EQ( blocks.back(), signedOctets );
    EXPECT_TRUE( log.Contains( "Verified a message." ) );

    // The agents' own writer builds the same pair.
    Bytes buffer( MAX_DATAGRAM_ON_STREAM_SIZE );
    ValueThresholdMessageClear clear;
    clear.value = 3;
    SplitRange<std::uint8_t*> out =
        SplitRange<std::uint8_t*>( AllAsArray( buffer ) ) << MessageLabel(
            SimpleMessageLabel( 1, NameOf<PairOfBlocks>(), IntendedForVerificationFromServer() ) );
    out = WriteSignedPair( out, clear, *block );
    buffer.resize( out.Fore().size() );
    Receive( buffer );
    EXPECT_EQ( clears.back(), 3u );
}

TEST_F( AuthenticatedMessageDemultiplexerTest, DroppedAndRefusedPairs ) {
    auto const good = SignedBlock( s_key->Signer(), ValueThresholdContent() );
    // A token over other octets, none of which were ever verified (the verifier remembers the
    // digests of verified octets).
    auto forged = SignedBlock( s_key->Signer(), ClearContent( 1 ) );
    Bytes const unsigned99 = WithLength( ValueThresholdContent( 99 ) );
    forged->Block().SetOctetsWithLength( AllAsArray( unsigned99 ) );
    auto const version2 = SignedBlock( s_key->Signer(), ValueThresholdContent( 2 ) );
    auto const spare = SignedBlock( s_key->Signer(), Concat( { ValueThresholdContent(), { 0 } } ) );
    // The older 6-octet label: version, then the code.
    std::uint32_t const code = Control( NameOf<ValueThresholdMessageSigned>() ).Code();
    auto const shortLabel = SignedBlock(
        s_key->Signer(), Concat( { { 0, 1, std::uint8_t( code >> 24 ), std::uint8_t( code >> 16 ),
                                     std::uint8_t( code >> 8 ), std::uint8_t( code ) },
                                   Write( SampleControls() ) } ) );
    Bytes const malformedClear{ 0xFF };

    enum Outcome { Delivered, Dropped, Refused };

    struct Case {
        char const* name;
        Bytes clear;
        AuthenticatedBlock const* block;
        Outcome outcome;
        char const* logged;
    } const cases[] = {
        { "short label form", ClearContent( 7 ), shortLabel.get(), Delivered, "Verified" },
        { "bad token", ClearContent( 7 ), forged.get(), Dropped, "Message failed verification; " },
        // The token is checked before the clear label is read.
        { "bad token, malformed clear label", malformedClear, forged.get(), Dropped,
          "Message failed verification; " },
        { "inner version 2", ClearContent( 7 ), version2.get(), Dropped, "Verified" },
        { "clear label of another type",
          Concat( { LabelBytes( Control( NameOf<EventValueMessageClear>() ) ), Write( 7u ) } ),
          good.get(), Dropped, "Verified" },
        { "spare octet after the signed fields", ClearContent( 7 ), spare.get(), Refused,
          "Verified" },
        { "spare octet after the clear fields", Concat( { ClearContent( 7 ), { 0 } } ), good.get(),
          Refused, "Verified" },
        { "malformed clear label", malformedClear, good.get(), Refused, "Verified" },
    };

    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.name );
        CapturedLog log;
        clears.clear();
        bool threw = false;
        try {
            Receive( PairDatagram( c.clear, *c.block ) );
        } catch ( ... ) {
            threw = true;
        }
        EXPECT_EQ( clears.size(), c.outcome == Delivered ? 1u : 0u );
        EXPECT_EQ( threw, c.outcome == Refused );
        EXPECT_TRUE( log.Contains( c.logged ) ) << log.AllText();
    }
    EXPECT_THROW( Receive( PairDatagram( ClearContent( 7 ), *spare ) ), InputRangeTooBig );
}

TEST_F( AuthenticatedMessageDemultiplexerTest, SinglesNullVerifierAndReplacedHandlers ) {
    CapturedLog log;
    auto const single = SignedBlock( s_key->Signer(), ValueThresholdContent() );
    // Verified, but nothing installed: dropped without a word.
    Receive( SingleDatagram( *single ) );
    EXPECT_TRUE( log.Contains( "Verified a message." ) );
    std::vector<double> seen;
    authenticated.InstallHandler<HypothesisProtocol_1, ValueThresholdMessageSigned>(
        HypothesisProtocol_1(), IntendedForClientControl(),
        [&]( ValueThresholdMessageSigned const& m, AuthenticatedContext const& ) {
            seen.push_back( m.controls.valueThreshold );
        } );
    Receive( SingleDatagram( *single ) );
    EXPECT_EQ( seen, std::vector<double>{ 0.25 } );

    // The second handler under a key replaces the first.
    std::vector<std::uint32_t> replaced;
    authenticated.InstallHandler<HypothesisProtocol_1, ValueThresholdMessageClear,
                                 ValueThresholdMessageSigned>(
        HypothesisProtocol_1(), IntendedForClientControl(), IntendedForClientControl(),
        [&]( ValueThresholdMessageClear const& clear, ValueThresholdMessageSigned const&,
             AuthenticatedContext const& ) { replaced.push_back( clear.value ); } );
    auto const pair = SignedBlock( s_key->Signer(), ValueThresholdContent() );
    Receive( PairDatagram( ClearContent( 9 ), *pair ) );
    EXPECT_EQ( replaced, std::vector<std::uint32_t>{ 9 } );
    EXPECT_TRUE( clears.empty() );

    // Without a verifier no signed message passes, and nothing is logged.
    MessageDemultiplexer plainOnly;
    AuthenticatedMessageDemultiplexer unverified( nullptr );
    unverified.InstallHandler<HypothesisProtocol_1, ValueThresholdMessageSigned>(
        HypothesisProtocol_1(), IntendedForClientControl(),
        [&]( ValueThresholdMessageSigned const&, AuthenticatedContext const& ) {
            seen.push_back( 0 );
        } );
    ConnectToUpstreamDemultiplexer( plainOnly, HypothesisProtocol_1(),
                                    IntendedForVerificationFromServer(), unverified );
    log.Clear();
    Bytes const datagram = SingleDatagram( *single );
    plainOnly.Receive( AllAsArray( datagram ), endpoint, nullptr );
    EXPECT_EQ( seen.size(), 1u );
    EXPECT_TRUE( log.Statements().empty() ) << log.AllText();
}

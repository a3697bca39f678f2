// SignedMessageTest.cpp - authenticated blocks, their verification through the caching verifier,
// signed questions, and a signed message on the receive road.

#include <atomic>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "CodecTestSupport.h"
#include "MessageTestSupport.h"
#include "Messages/MessageDemultiplexer.h"
#include "Messages/QueryMessage.h"
#include "Messages/VerifyBlock.h"
#include "QueryTestSupport.h"
#include "SigningKey.h"
#include "TestSupport/CapturedLog.h"

namespace {

QueryMessage SampleQuestion() {
    QuestionParts parts;
    parts.questionID = 31;
    parts.Columns( 2 );
    parts.managementRightsGroup.ops.push_back(
        QueryMessage::FilterOperation( 7, 8, "rights", 0x20000000, QueryMessage::Epoch(),
                                       QueryMessage::Epoch(), TimeDifference( 60 ) ) );
    return parts.Build();
}

// What the agent's signed-message stage does with a single signed message, reduced to questions.
class TestSignedStage {
public:
    TestSignedStage( MessageDemultiplexer& demultiplexer,
                     MutexGuarded<CachingSignatureVerifier>* verifier )
        : m_verifier( verifier ) {
        demultiplexer.InstallHandler<HypothesisProtocol_1, AuthenticatedBlock>(
            HypothesisProtocol_1(), IntendedForVerificationFromServer(),
            [this]( AuthenticatedBlock const& block, MessageEndpoint&, StopInterface* ) {
                Receive( block );
            } );
    }

    std::vector<QueryMessage> delivered;

private:
    void Receive( AuthenticatedBlock const& block ) {
        if ( !VerifyBlockWithLogging( block, m_verifier ) ) {
            return;
        }
        SplitRange<std::uint8_t const*> in = SplitRange<std::uint8_t const*>( block.Block().Data() )
                                                 .Advanced( block.Block().LengthSize() );
        SimpleMessageLabel label;
        in = in >> label;
        if ( !( label ==
                SimpleMessageLabel( 1, NameOf<QueryMessage>(), IntendedForClientControl() ) ) ) {
            return;
        }
        QueryMessage question;
        in = FieldOperator<HypothesisProtocol_1, QueryMessage>::Read( in, HypothesisProtocol_1(),
                                                                      question );
        if ( !in.Aft().empty() ) {
            throw InputRangeTooBig();
        }
        delivered.push_back( question );
    }

    MutexGuarded<CachingSignatureVerifier>* m_verifier;
};

}  // namespace

class SignedMessageTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_key = std::make_unique<SigningKey>(); }

    static void TearDownTestSuite() { s_key.reset(); }

    static std::unique_ptr<SigningKey> s_key;
};

std::unique_ptr<SigningKey> SignedMessageTest::s_key;

TEST_F( SignedMessageTest, BlocksVerifyThroughTheCachingVerifier ) {
    QueryMessage const question = SampleQuestion();
    auto block = std::make_unique<AuthenticatedBlock>( s_key->Signer(), HypothesisProtocol_1(),
                                                       IntendedForClientControl(), question );
    EXPECT_FALSE( block->Token().empty() );
    EXPECT_LE( block->Token().size(), 141u );
    EXPECT_EQ( block->Block().LengthSize(), 4u );
    Bytes labelled( MAX_DATAGRAM_ON_STREAM_SIZE );
    SplitRange<std::uint8_t*> written = WriteLabeledMessageWithLength(
        AllAsArray( labelled ), HypothesisProtocol_1(), IntendedForClientControl(), question );
    EXPECT_EQ( Bytes( block->Block().Data().begin(), block->Block().Data().end() ),
               Bytes( written.Fore().begin(), written.Fore().end() ) );

    CapturedLog log;
    EXPECT_FALSE( VerifyBlockWithLogging( *block, nullptr ) );
    EXPECT_TRUE( log.Statements().empty() );
    EXPECT_TRUE( VerifyBlockWithLogging( *block, &s_key->Verifier() ) );
    EXPECT_TRUE( log.Contains( "Verified a message." ) );

    // A changed byte fails and is logged; the copy of a good block, being cached, is accepted
    // again without its signature being looked at.
    Bytes changed( block->Block().Data().begin(), block->Block().Data().end() );
    changed.back() ^= 1;
    auto tampered = std::make_unique<AuthenticatedBlock>( *block );
    tampered->Block().SetOctetsWithLength( AllAsArray( std::as_const( changed ) ) );
    EXPECT_FALSE( VerifyBlockWithLogging( *tampered, &s_key->Verifier() ) );
    EXPECT_TRUE( log.Contains( "Message failed verification; " ) );
    EXPECT_TRUE( log.Contains( "; dropping it." ) );
    auto cached = std::make_unique<AuthenticatedBlock>( *block );
    Bytes const garbage( 132, 0x5A );
    cached->SetToken( AllAsArray( garbage ) );
    EXPECT_TRUE( VerifyBlockWithLogging( *cached, &s_key->Verifier() ) );
    CachingSignatureVerifier uncached( s_key->Public(), 0, GetProtocol314Hash() );
    EXPECT_NO_THROW( Verify( *block, uncached ) );
    EXPECT_THROW( Verify( *cached, uncached ), std::exception );
}

TEST_F( SignedMessageTest, SwappingTheKeyBetweenLookupAndRememberDropsTheDigest ) {
    SigningKey other( 16 );
    auto block = std::make_unique<AuthenticatedBlock>(
        other.Signer(), HypothesisProtocol_1(), IntendedForClientControl(), SampleQuestion() );
    CachingSignatureVerifier::Lookup lookup =
        other.Verifier().Lock()->LookUp( block->Block().Data() );
    ASSERT_FALSE( lookup.cached );
    lookup.verifier->Verify( block->Token(), block->Block().Data() );
    CachingSignatureVerifier replacement( s_key->Public(), 16, GetProtocol314Hash() );
    other.Verifier().Lock()->swap( replacement );
    other.Verifier().Lock()->Remember( lookup );
    // The new key's cache did not learn a message signed by the old key.
    EXPECT_FALSE( VerifyBlockWithLogging( *block, &other.Verifier() ) );
}

TEST_F( SignedMessageTest, SignedQuestionsAndTheSignatureGroupRule ) {
    QueryMessage question = SampleQuestion();
    question.AddQuestionSignature( s_key->Signer() );
    std::vector<std::uint8_t> const token = question.GetSignatureToken();
    ASSERT_FALSE( token.empty() );
    CachingSignatureVerifier verifier( s_key->Public(), 0, GetProtocol314Hash() );
    EXPECT_NO_THROW(
        verifier.Verify( AllAsArray( token ), AllAsArray( SignatureData( question ) ) ) );

    // Agents change the unsigned fields; the signature still holds after a round trip.
    question.ttl = 3;
    question.tested = 4;
    Bytes buffer( 4096 );
    FieldOperator<HypothesisProtocol_1, QueryMessage>::Write( AllAsArray( buffer ),
                                                              HypothesisProtocol_1(), question );
    QueryMessage travelled;
    FieldOperator<HypothesisProtocol_1, QueryMessage>::Read( AllAsArray( std::as_const( buffer ) ),
                                                             HypothesisProtocol_1(), travelled );
    EXPECT_NO_THROW( verifier.Verify( AllAsArray( travelled.GetSignatureToken() ),
                                      AllAsArray( SignatureData( travelled ) ) ) );

    // Flipping any flag of the signature group, or adding a second one, breaks verification.
    QueryMessage::FilterGroup const rights = question.GetManagementRightsGroup();
    QueryMessage::FilterGroup const signature = rights.groups.back();
    std::vector<QueryMessage::FilterGroup> variants;
    for ( unsigned bit = 0; bit < 32; ++bit ) {
        QueryMessage::FilterGroup flipped = rights;
        flipped.groups.back().ops[0].flags ^= 1u << bit;
        variants.push_back( flipped );
    }
    QueryMessage::FilterGroup notFlipped = rights;
    notFlipped.groups.back().notFlag = !notFlipped.groups.back().notFlag;
    variants.push_back( notFlipped );
    QueryMessage::FilterGroup andFlipped = rights;
    andFlipped.groups.back().andFlag = false;
    variants.push_back( andFlipped );
    QueryMessage::FilterGroup twice = rights;
    twice.groups.push_back( signature );
    variants.push_back( twice );
    for ( std::size_t i = 0; i < variants.size(); ++i ) {
        SCOPED_TRACE( i );
        QuestionParts parts;
        parts.questionID = 31;
        parts.Columns( 2 );
        parts.managementRightsGroup = variants[i];
        QueryMessage const tampered = parts.Build();
        // The token still travels in the tampered group; it no longer matches the signed octets.
        EXPECT_THROW(
            verifier.Verify( AllAsArray( token ), AllAsArray( SignatureData( tampered ) ) ),
            std::exception );
    }
}

TEST_F( SignedMessageTest, SignedQuestionOnTheReceiveRoad ) {
    CapturedLog log;
    MessageDemultiplexer demultiplexer;
    TestSignedStage stage( demultiplexer, &s_key->Verifier() );
    auto block = std::make_unique<AuthenticatedBlock>(
        s_key->Signer(), HypothesisProtocol_1(), IntendedForClientControl(), SampleQuestion() );
    MessageLabel const label( SimpleMessageLabel( 1, NameOf<AuthenticatedBlock>(),
                                                  IntendedForVerificationFromServer() ) );
    Bytes datagram = MakeDatagram( label, *block );
    RecordingEndpoint endpoint;
    demultiplexer.Receive( AllAsArray( std::as_const( datagram ) ), endpoint, nullptr );
    ASSERT_EQ( stage.delivered.size(), 1u );
    EXPECT_EQ( stage.delivered[0], SampleQuestion() );

    datagram[datagram.size() - block->Token().size() - 8] ^= 0x40;  // inside the signed question
    demultiplexer.Receive( AllAsArray( std::as_const( datagram ) ), endpoint, nullptr );
    EXPECT_EQ( stage.delivered.size(), 1u );
    EXPECT_TRUE( log.Contains( "Message failed verification; " ) );
}

TEST_F( SignedMessageTest, ConnectionsVerifyConcurrently ) {
    std::vector<std::unique_ptr<AuthenticatedBlock>> blocks;
    for ( unsigned i = 0; i < 4; ++i ) {
        QuestionParts parts;
        parts.questionID = 1000 + i;
        blocks.push_back( std::make_unique<AuthenticatedBlock>(
            s_key->Signer(), HypothesisProtocol_1(), IntendedForClientControl(), parts.Build() ) );
    }
    std::atomic<unsigned> verified{ 0 };
    std::vector<std::thread> threads;
    for ( unsigned t = 0; t < 4; ++t ) {
        threads.emplace_back( [&, t] {
            for ( unsigned round = 0; round < 3; ++round ) {
                if ( VerifyBlockWithLogging( *blocks[( t + round ) % blocks.size()],
                                             &s_key->Verifier() ) ) {
                    verified.fetch_add( 1, std::memory_order_relaxed );
                }
            }
        } );
    }
    for ( std::thread& thread : threads ) {
        thread.join();
    }
    EXPECT_EQ( verified.load(), 12u );
}

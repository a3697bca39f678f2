// EventIdentifiersTest.cpp - event and condition hashes, the text forms of event identifiers and
// volume controls, and the defaults of the global knowledge.

#include "Client/Questions/EventIdentifiers.h"

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "Client/Questions/GlobalKnowledge.h"
#include "Client/Questions/HashedString.h"
#include "Client/Tests/QuestionTestStreams.h"
#include "Cryptosystem/Authentication.h"
#include "Foundation/Hex.h"
#include "Foundation/LogStream.h"
#include "Foundation/StreamFormats.h"
#include "Messages/HypothesisVolumeControls.h"
#include "Runtime/SimulatedClock.h"
#include "TestSupport/CapturedLog.h"

namespace {

TEST( EventIdentifiersTest, EventAndConditionHashes ) {
    EventID const e = MakeEventID( "a", "b" );
    EXPECT_EQ( HashedString::Hash( "a" ), e.whatHash );
    EXPECT_EQ( HashedString::Hash( "b" ), e.valueHash );
    EXPECT_EQ( 2248273036u, e.whatHash );
    EXPECT_EQ( 0x84222325u, MakeConditionID( "" ) );
    EXPECT_EQ( 88168267u, MakeConditionID( "abc" ) );
    EXPECT_EQ( CalculateKeyHash( "Computer Name" ), 0xCB36400Bu );
    EXPECT_EQ( CalculateValueHash( "abc" ), 88168267u );
}

TEST( EventIdentifiersTest, TextForms ) {
    EventID const e{ 7, 4294967295u };
    EXPECT_EQ( "         7 4294967295", PlainText( e ) );
    EXPECT_EQ( "         7 4294967295 ", VersionedText( e ) );
    {
        CapturedLog log;
        KORVEL_LOG( 0, e );
        EXPECT_EQ( "7 4294967295", log.AllText() );
    }

    EventID read{ 1, 1 };
    std::istringstream plain( PlainText( e ) );
    plain >> read;
    EXPECT_EQ( e, read );
    std::istringstream half( "a 5" );
    half >> read;
    EXPECT_EQ( e, read ) << "a failed read leaves the identifier";

    StringInStream versioned( VersionedText( e ) );
    read = EventID{};
    versioned >> read;
    EXPECT_EQ( e, read );
    StringInStream tooBig( "         7 4294967296 " );
    EXPECT_THROW( tooBig >> read, UnsignedDecimalOutOfRange );
    EXPECT_EQ( e, read );
}

TEST( EventIdentifiersTest, DefaultVolumeControlsOnTheWireAndAsText ) {
    HypothesisVolumeControls const defaults;
    std::vector<std::uint8_t> bytes( 136 );
    auto const rest = HypothesisFields::Put(
        SplitRange<std::uint8_t*>( Range<std::uint8_t*>( bytes.data(), bytes.data() + 136 ) ),
        defaults );
    EXPECT_TRUE( rest.Aft().empty() );
    EXPECT_EQ(
        "3ff00000000000003ff00000000000003ff00000000000003ff0000000000000"
        "3ff00000000000003fe55555555555553fe55555555555553ff0000000000000"
        "3f947ae147ae147b00000064000000643fef5c28f5c28f5c0000000000000000"
        "3ff0000000000000403400000000000000000000000000004034000000000000"
        "3fb999999999999a",
        HexEncode( Range<std::uint8_t const*>( bytes.data(), bytes.data() + bytes.size() ) ) );

    std::string const text = "1 1 1 1 1 0.666667 0.666667 1 0.02 100 100 0.98 0 1 20 0 20 0.1";
    EXPECT_EQ( text, PlainText( defaults ) );
    {
        CapturedLog log;
        KORVEL_LOG( 0, defaults );
        EXPECT_EQ( text, log.AllText() );
    }

    HypothesisVolumeControls changed;
    changed.leastReportablePrevalenceSample = 7;
    changed.messageGroupSpacing = TimeDifference( 30 );
    std::istringstream in( PlainText( changed ) );
    HypothesisVolumeControls read;
    read.valueThreshold = 5;
    in >> read;
    EXPECT_EQ( 7u, read.leastReportablePrevalenceSample );
    EXPECT_EQ( TimeDifference( 30 ), read.messageGroupSpacing );
    EXPECT_EQ( 1.0, read.valueThreshold );

    std::istringstream shortText( "1 1 1" );
    shortText >> read;
    EXPECT_EQ( 7u, read.leastReportablePrevalenceSample ) << "a short text changes nothing";
}

TEST( EventIdentifiersTest, GlobalKnowledgeDefaults ) {
    SimulatedClock clock;

    struct : AuthenticationVerifier {
        void Verify( Range<std::uint8_t const*>, Range<std::uint8_t const*> ) override {}
    } verifier;

    GlobalKnowledge const knowledge( clock, verifier );
    EXPECT_EQ( 1.0, knowledge.globalNodeCount );
    EXPECT_EQ( 500.0, knowledge.nodeCountThreshold );
    EXPECT_FALSE( knowledge.actionLockFlag );
    EXPECT_FALSE( knowledge.questionLockFlag );
    EXPECT_EQ( 0u, knowledge.randomSensorDelay );
    EXPECT_EQ( 1u, knowledge.maxAgeMultiplier );
    // As the setting's own default.
    EXPECT_TRUE( knowledge.allQuestionsRequireSignature );
    EXPECT_FALSE( knowledge.parameterQuestionsRequireSignature );
    EXPECT_EQ( &clock, &knowledge.clock );
}

}  // namespace

// HypothesisVolumeControlsTest.cpp - the volume controls' checks and wire form, the
// value-threshold message, and the expiry limits of the signed retry message.

#include "Messages/HypothesisVolumeControls.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "CodecTestSupport.h"
#include "Messages/SignedPair.h"
#include "Messages/StringHashMessage.h"
#include "Messages/TimeCodecs.h"
#include "TestSupport/AssertionMatchers.h"

TEST( HypothesisVolumeControlsTest, ValidateRefusesTheFirstBrokenRule ) {
    HypothesisVolumeControls{}.Validate();
    double const nan = std::numeric_limits<double>::quiet_NaN();

    struct Case {
        void ( *change )( HypothesisVolumeControls&, double );
        double value;
        char const* expression;
    };

    Case const cases[] = {
        { []( HypothesisVolumeControls& c, double v ) { c.valueThreshold = v; }, 0.0,
          "0.0 < valueThreshold" },
        { []( HypothesisVolumeControls& c, double v ) { c.prevalenceRequiredConfidence = v; }, 1.0,
          "0.0 < prevalenceRequiredConfidence && prevalenceRequiredConfidence < 1.0" },
        { []( HypothesisVolumeControls& c, double v ) { c.miscorrelationThreshold = v; }, nan,
          "0.0 < miscorrelationThreshold && miscorrelationThreshold < 1.0" },
        { []( HypothesisVolumeControls& c, double v ) { c.minimumEventCount = v; }, -1.0,
          "0.0 <= minimumEventCount" },
        { []( HypothesisVolumeControls& c, double v ) { c.siblingMessageSpacing = v; }, -0.1,
          "TimeDifference() <= siblingMessageSpacing" },
    };
    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.expression );
        HypothesisVolumeControls controls;
        c.change( controls, c.value );
        EXPECT_ASSERTION_FAILURE( controls.Validate(), c.expression );
    }
}

TEST( HypothesisVolumeControlsTest, WireFormAndValueThresholdMessage ) {
    HypothesisVolumeControls controls;
    controls.leastReportableImplicationSample = 0x01020304;
    controls.siblingMessageSpacing = TimeDifference( 0.5 );
    Bytes const bytes = Write( controls );
    ASSERT_EQ( bytes.size(), 136u );
    // valueThreshold 1.0 first; the second count after nine doubles and one count; the last
    // spacing at the end.
    EXPECT_EQ( Bytes( bytes.begin(), bytes.begin() + 8 ),
               ( Bytes{ 0x3F, 0xF0, 0, 0, 0, 0, 0, 0 } ) );
    EXPECT_EQ( Bytes( bytes.begin() + 76, bytes.begin() + 80 ), ( Bytes{ 1, 2, 3, 4 } ) );
    EXPECT_EQ( Bytes( bytes.end() - 8, bytes.end() ), ( Bytes{ 0x3F, 0xE0, 0, 0, 0, 0, 0, 0 } ) );
    EXPECT_EQ( Read<HypothesisVolumeControls>( bytes ), controls );

    using Pair = std::pair<ValueThresholdMessageClear, ValueThresholdMessageSigned>;
    Pair const message{ ValueThresholdMessageClear{ 7 }, ValueThresholdMessageSigned{ controls } };
    Bytes const pairBytes = Write( message );
    ASSERT_EQ( pairBytes.size(), 140u );
    EXPECT_EQ( Read<Pair>( pairBytes ), message );

    // Controls that fail their checks are refused and the message is kept.
    Bytes bad = pairBytes;
    bad[4] = 0xBF;  // valueThreshold -1.0
    Bytes const& badBytes = bad;
    Pair target = message;
    EXPECT_ASSERTION_FAILURE( ( FieldOperator<HypothesisProtocol_1, Pair>::Read(
                                  AllAsArray( badBytes ), HypothesisProtocol_1(), target ) ),
                              "0.0 < valueThreshold" );
    EXPECT_EQ( target, message );
    Bytes shortBytes( pairBytes.begin(), pairBytes.end() - 1 );
    EXPECT_ANY_THROW( Read<Pair>( shortBytes ) );
}

TEST( StringRetryMessageTest, ExpiryBeyondTheMinutesWordAndNaN ) {
    StringRetryMessageSigned const far( {}, {}, 2,
                                        AbsoluteTimeEpoch() + TimeDifference( 60.0 * 5e9 ) );
    Bytes const bytes = Write( far );
    EXPECT_EQ( Bytes( bytes.end() - 4, bytes.end() ), ( Bytes{ 0xFF, 0xFF, 0xFF, 0xFF } ) );
    StringRetryMessageSigned const nan(
        {}, {}, 2,
        AbsoluteTimeEpoch() + TimeDifference( std::numeric_limits<double>::quiet_NaN() ) );
    using LostNaN = ConversionLostNaN<std::uint32_t, double>;
    EXPECT_THROW( Write( nan ), LostNaN );
}

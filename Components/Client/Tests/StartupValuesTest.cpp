// StartupValuesTest.cpp - the start values the agent's files set up before main: read here both
// from this file's own initialiser (before main, in whatever order the files run) and after.

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "Client/Questions/HashedString.h"
#include "Cryptosystem/SignatureConversionFlag.h"
#include "Download/FetchWithProgress.h"
#include "Foundation/LogStream.h"
#include "Foundation/ProductNames.h"
#include "Foundation/StringUtilities.h"
#include "Messages/QueryMessage.h"
#include "Messages/ValueComparators.h"
#include "Runtime/AbsoluteTime.h"
#include "Runtime/CronSchedule.h"

namespace {

// What the accessors give before main; none of them may depend on another file's globals.
struct BeforeMain {
    unsigned logThreshold = GetDynamicLogThreshold();
    bool convertSignatures = GetConvertSigsToCryptoPPFlag();
    double zeroOfTimeT = Time_t_to_AbsoluteTime( 0 ).Seconds();
    double epoch = QueryMessage::Epoch().Seconds();
    std::string soapNamespace = GetSOAPNameSpaceString();
} const g_beforeMain;

TEST( StartupValuesTest, AccessorsGiveTheirStartValuesBeforeMain ) {
    EXPECT_EQ( 1u, g_beforeMain.logThreshold );
    EXPECT_TRUE( g_beforeMain.convertSignatures );
    EXPECT_DOUBLE_EQ( -978307200, g_beforeMain.zeroOfTimeT );
    EXPECT_DOUBLE_EQ( 283996800, g_beforeMain.epoch );
    EXPECT_EQ( "urn:KorvelSOAP", g_beforeMain.soapNamespace );
}

TEST( StartupValuesTest, TimeAndHashConstants ) {
    EXPECT_DOUBLE_EQ( -978307200, Time_t_to_AbsoluteTime( 0 ).Seconds() );
    EXPECT_DOUBLE_EQ( -978307199, Time_t_to_AbsoluteTime( 1 ).Seconds() );
    EXPECT_EQ( 0, AbsoluteTime_to_time_t( Zero_of_time_t() ) );
    EXPECT_DOUBLE_EQ( 283996800, QueryMessage::Epoch().Seconds() );
    EXPECT_DOUBLE_EQ( StartOfGregorianYear( 2010 ).Seconds(), QueryMessage::Epoch().Seconds() );
    EXPECT_EQ( 0x84222325u, HashedString::emptyStringHash );
    EXPECT_EQ( 9999u, CronScheduleGetter::kEvery() );
    EXPECT_DOUBLE_EQ( 30, CurlHelper::kProgressFileMinReportInterval.Seconds() );
    // An index beyond the delimiter map gives the default delimiter.
    EXPECT_EQ( ",", RemapDelimiter( 255 ) );
}

TEST( StartupValuesTest, EachOperatorTypeStringReadsAsItsOwnNumber ) {
    std::string const* const strings[] = {
        &OperatorTypeHashAsString,        &OperatorTypeStringAsString,
        &OperatorTypeVersionAsString,     &OperatorTypeNumericDecimalAsString,
        &OperatorTypeDAZDateAsString,     &OperatorTypeIPAddressAsString,
        &OperatorTypeWMIDateAsString,     &OperatorTypeTimeDiffAsString,
        &OperatorTypeDataSizeAsString,    &OperatorTypeNumericIntegerAsString,
        &OperatorTypeVariousDateAsString, &OperatorTypeRegexMatchAsString,
    };
    for ( std::size_t type = 0; type < std::size( strings ); ++type ) {
        SCOPED_TRACE( type );
        EXPECT_EQ( std::to_string( type ), *strings[type] );
    }
}

}  // namespace

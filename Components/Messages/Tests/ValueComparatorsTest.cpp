// ValueComparatorsTest.cpp - the order each answer value type gives, its unit parsers and the
// table.

#include "Messages/ValueComparators.h"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Foundation/TimeText.h"

namespace {

using Less = bool ( * )( std::string const&, std::string const& );

// How a pair is ordered: a before b, b before a, or neither.
enum class Order { Before, After, Equal };

struct Case {
    char const* name;
    Less less;
    std::string a;
    std::string b;
    Order order;
};

void ExpectOrder( Case const& c ) {
    SCOPED_TRACE( std::string( c.name ) + ": '" + c.a + "' against '" + c.b + "'" );
    EXPECT_EQ( c.less( c.a, c.b ), c.order == Order::Before );
    EXPECT_EQ( c.less( c.b, c.a ), c.order == Order::After );
}

std::string const kNineDigits = "999999999";
std::string const kTwentyNines( 20, '9' );

TEST( ValueComparatorsTest, OrderPairsBothWays ) {
    using enum Order;
    std::vector<Case> const cases = {
        { "lex", BoostLexCompare, "abc", "abd", Before },
        { "lex", BoostLexCompare, "ab", "abc", Before },
        { "lex", BoostLexCompare, "", "a", Before },
        { "lex", BoostLexCompare, "z", "\xC3", Before },
        { "lex", BoostLexCompare, "same text", "same text", Equal },
        { "lex word", BoostLexCompare, "0123456789abcdefX", "0123456789abcdefx", Before },
        { "ilex", BoostILexCompare, "ABC", "abc", Equal },
        { "ilex", BoostILexCompare, "a", "B", Before },
        { "ilex word", BoostILexCompare, "abcdefghIJKLMNOPq", "ABCDEFGHijklmnopR", Before },
        { "ilex space is zero", BoostILexCompare, " ", std::string( 1, char( 0 ) ), Equal },
        { "version", VersionLess, "1.9", "1.10", Before },
        { "version", VersionLess, "1.2", "1.2.3", Before },
        { "version", VersionLess, "2.0a", "2.0b", Before },
        { "version", VersionLess, "2.0A", "2.0b", Before },
        { "version", VersionLess, "1.2", "1-2", Equal },
        { "version", VersionLess, "a", "0", Before },
        { "version", VersionLess, " 1.2", "1.2", Equal },
        { "version", VersionLess, "1.02", "1.2", Equal },
        { "version", VersionLess, "1.0", "1.00", Equal },
        { "version", VersionLess, "7.1.0", "7.01.00", Equal },
        { "version", VersionLess, kNineDigits, "2147483647", Before },
        { "version", VersionLess, "2147483646", "2147483647", Before },
        // Digit runs too long for 32 bits still order by value.
        { "version long", VersionLess, "2147483647", "2147483648", Before },
        { "version long", VersionLess, "1." + kTwentyNines, "1.1" + std::string( 20, '0' ),
          Before },
        { "version long", VersionLess, "9999999999.1", "10000000000.0", Before },
        { "version long", VersionLess, "000000000000000000007", "7", Equal },
        { "version long", VersionLess, kTwentyNines + "a", kTwentyNines + "b", Before },
        { "ip", IPAddressLess, "10.0.0.9", "10.0.0.10", Before },
        { "numeric", NumericLess, "2", "10", Before },
        { "numeric", NumericLess, "-1", "0.5", Before },
        { "numeric", NumericLess, "abc", "0", Before },
        { "numeric", NumericLess, "", "-0.0", Before },
        { "numeric", NumericLess, "0", "0.0", Equal },
        { "numeric", NumericLess, "abc", "", Equal },
        { "numeric", NumericLess, "nan", "1", Equal },
        { "integer", NumericIntegerLess, "-5", "3", Before },
        { "integer", NumericIntegerLess, "7", "7.9", Equal },
        { "integer", NumericIntegerLess, ".0", "0", Before },
        { "integer low bits", NumericIntegerLess, "4294967297", "2", Before },
        { "daz", DAZDateLess, "Mon, 01 Feb 2010 00:00:00 +0000", "Tue, 02 Mar 2010 00:00:00 +0000",
          Before },
        { "daz length", DAZDateLess, "Mon, 01 Feb 2010 00:00:00 +000",
          "Mon, 01 Feb 2000 00:00:00 +0000", Before },
        { "daz short", DAZDateLess, "abc", "abd", Before },
        { "daz zone", DAZDateLess, "Wed, 03 Mar 2010 12:30:00 +0000",
          "Wed, 03 Mar 2010 12:00:00 -0100", Before },
        { "daz year", DAZDateLess, "Fri, 31 Dec 2010 23:59:59 +0000",
          "Sat, 01 Jan 2011 00:00:00 +0000", Before },
        { "daz months", DAZDateLess, "Sat, 01 May 2010 00:00:00 +0000",
          "Tue, 01 Jun 2010 00:00:00 +0000", Before },
        { "daz months", DAZDateLess, "Sat, 01 Mar 2010 00:00:00 +0000",
          "Tue, 01 Apr 2010 00:00:00 +0000", Before },
        { "daz months", DAZDateLess, "Sat, 01 Jun 2010 00:00:00 +0000",
          "Tue, 01 Jul 2010 00:00:00 +0000", Before },
        { "daz months", DAZDateLess, "Sat, 01 Nov 2010 00:00:00 +0000",
          "Tue, 01 Dec 2010 00:00:00 +0000", Before },
        // Early local time east of UTC lies before midnight UTC: before every later minute.
        { "daz before midnight", DAZDateLess, "Sat, 02 Jan 2010 00:30:00 +0100",
          "Sat, 02 Jan 2010 00:10:00 +0000", Before },
        { "daz seconds", DAZDateLess, "Sat, 02 Jan 2010 10:00:01 +0000",
          "Sat, 02 Jan 2010 10:00:02 +0000", Before },
        { "daz equal", VariousDateLess, "Sat, 02 Jan 2010 10:00:01 +0000",
          "Sat, 02 Jan 2010 10:00:01 +0000", Equal },
        { "wmi", WMIDateLess, "20100101120000.000000+000", "20100101130000.000000+000", Before },
        { "wmi length", WMIDateLess, "2010010112000.000000+000", "19990101120000.000000+000",
          Before },
        { "wmi minutes", WMIDateLess, "20100101120059.000000+000", "20100101120100.000000+000",
          Before },
        { "wmi offset", WMIDateLess, "20100101123000.000000+010", "20100101122500.000000+000",
          Before },
        { "wmi micro", WMIDateLess, "20100101120000.000001+000", "20100101120000.000002+000",
          Before },
        { "wmi star in a", WMIDateLess, "201001011200**.000000+000", "20100101120000.000000+000",
          Before },
        { "time", TimeDiffLess, "59 minutes", "1 hour", Before },
        { "time", TimeDiffLess, "4 weeks", "1 month", Before },
        { "time", TimeDiffLess, "never", "1 second", Before },
        { "time", TimeDiffLess, "never", "unknown", Equal },
        { "time", TimeDiffLess, "", "never", After },
        { "time", TimeDiffLess, "1 hour 30 minutes", "2d 5h", Before },
        { "time", TimeDiffLess, "90 seconds", "1 minute 30 seconds", Equal },
        { "time", TimeDiffLess, "364 days", "1 year", Before },
        { "time", TimeDiffLess, "-5 hours", "5 hours", Equal },
        { "time", TimeDiffLess, "60", "1 minute", Equal },
        { "size", DataSizeLess, "1023 KB", "1 MB", Before },
        { "size", DataSizeLess, "10 MB 512 KB", "10.5 MB", Equal },
        { "size", DataSizeLess, "1 TB", "1023 GB", After },
        { "size", DataSizeLess, "512", "512 B", Equal },
        { "absolute", AbsoluteTimeLess, "2017-05-25", "2017-05-25T07:04", Before },
    };
    for ( Case const& c : cases ) {
        ExpectOrder( c );
    }
}

TEST( ValueComparatorsTest, UnitParsersMoveToTheNextNumber ) {
    std::string const text = "1.5 GB 2.2.3 months";
    std::size_t position = 0;
    EXPECT_EQ( StripNumber( text, position ), 1.5 );
    EXPECT_EQ( position, 3u );
    EXPECT_EQ( StripDataSizeUnits( text, position ), 1073741824.0 );
    EXPECT_EQ( position, 7u );
    EXPECT_EQ( StripNumber( text, position ), 2.2 );
    EXPECT_EQ( position, 12u );
    EXPECT_EQ( StripTimeUnits( text, position ), 2592000.0 );
    EXPECT_EQ( position, std::string::npos );
    EXPECT_EQ( StripTimeUnits( text, position ), 1.0 );
    EXPECT_THROW( StripNumber( text, position ), StringNotNumeric );

    position = 0;
    EXPECT_THROW( StripNumber( "no digits", position ), StringNotNumeric );
    position = 2;
    EXPECT_THROW( StripNumber( "12", position ), StringNotNumeric );
    // M at the end of the text is a minute.
    position = 0;
    EXPECT_EQ( StripTimeUnits( "5m", position ), 60.0 );
}

TEST( ValueComparatorsTest, TableMapsEachValueTypeToItsFunction ) {
    std::vector<std::string> const numbers = {
        OperatorTypeHashAsString,        OperatorTypeStringAsString,
        OperatorTypeVersionAsString,     OperatorTypeNumericDecimalAsString,
        OperatorTypeDAZDateAsString,     OperatorTypeIPAddressAsString,
        OperatorTypeWMIDateAsString,     OperatorTypeTimeDiffAsString,
        OperatorTypeDataSizeAsString,    OperatorTypeNumericIntegerAsString,
        OperatorTypeVariousDateAsString, OperatorTypeRegexMatchAsString,
    };
    for ( std::size_t i = 0; i < numbers.size(); ++i ) {
        EXPECT_EQ( numbers[i], std::to_string( i ) );
    }
    auto const less = []( std::string const& type, std::string const& a, std::string const& b ) {
        return FilterOperationLessFunctions[std::stoul( type )]( a, b );
    };
    // Pairs that only the right function orders this way.
    EXPECT_TRUE( less( OperatorTypeHashAsString, "10", "9" ) );
    EXPECT_TRUE( less( OperatorTypeRegexMatchAsString, "10", "9" ) );
    EXPECT_TRUE( less( OperatorTypeVersionAsString, "1.9", "1.10" ) );
    EXPECT_TRUE( less( OperatorTypeNumericDecimalAsString, "9.5", "10" ) );
    EXPECT_TRUE( less( OperatorTypeNumericIntegerAsString, "9", "10" ) );
    EXPECT_FALSE( less( OperatorTypeNumericIntegerAsString, "9.1", "9.5" ) );
    EXPECT_TRUE( less( OperatorTypeIPAddressAsString, "10.0.0.9", "10.0.0.10" ) );
    EXPECT_TRUE( less( OperatorTypeTimeDiffAsString, "59 minutes", "1 hour" ) );
    EXPECT_TRUE( less( OperatorTypeDataSizeAsString, "1023 KB", "1 MB" ) );
    EXPECT_TRUE( less( OperatorTypeDAZDateAsString, "Sat, 01 Feb 2010 00:00:00 +0000",
                       "Fri, 01 Jan 2011 00:00:00 +0000" ) );
    EXPECT_TRUE( less( OperatorTypeVariousDateAsString, "Sat, 01 Feb 2010 00:00:00 +0000",
                       "Fri, 01 Jan 2011 00:00:00 +0000" ) );
    EXPECT_TRUE( less( OperatorTypeWMIDateAsString, "20100101120000.000000+000",
                       "20100101130000.000000+000" ) );
}

TEST( ValueComparatorsTest, AbsoluteTimeLessPassesTheReadersFailure ) {
    EXPECT_THROW( AbsoluteTimeLess( "2017-05-25", "yesterday" ),
                  InterpretAbsoluteTimeRepresentationFailed );
    EXPECT_THROW( AbsoluteTimeLess( "yesterday", "2017-05-25" ),
                  InterpretAbsoluteTimeRepresentationFailed );
}

TEST( ValueComparatorsTest, CopyStopsAtTheShorterRange ) {
    unsigned char const source[] = { 1, 2, 3, 4 };
    unsigned char small[3] = {};
    auto const [in, out] = copy( Range<unsigned char const*>( source, source + 4 ),
                                 Range<unsigned char*>( small, small + 3 ) );
    EXPECT_EQ( in.Fore().size(), 3u );
    EXPECT_EQ( in.Aft().size(), 1u );
    EXPECT_EQ( out.Aft().size(), 0u );
    EXPECT_EQ( small[2], 3 );

    unsigned char large[6] = {};
    auto const [in2, out2] = copy( Range<unsigned char const*>( source, source + 4 ),
                                   Range<unsigned char*>( large, large + 6 ) );
    EXPECT_EQ( in2.Aft().size(), 0u );
    EXPECT_EQ( out2.Fore().size(), 4u );
    EXPECT_EQ( large[3], 4 );
}

}  // namespace

// ValueConvertersTest.cpp - sort keys of answer texts, their refusals and the type table.

#include "Messages/ValueConverters.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace {

double const kNot = -std::numeric_limits<double>::infinity();

struct Case {
    double ( *convert )( std::string const&, bool );
    char const* text;
    double expected;
};

}  // namespace

TEST( ValueConvertersTest, KeysOfEachType ) {
    double const v1234 = double( ( ( ( ( 1ull << 14 | 2 ) << 14 | 3 ) << 14 ) | 4 ) << 8 );
    Case const cases[] = {
        { StringToDouble, "abc", double( 0x6162630000000000ull ) },
        { StringToDouble, "", 0 },
        { VersionToDouble, "", 0 },
        { VersionToDouble, "1.2.3.4", v1234 },
        { VersionToDouble, "1.2.3.4.5", v1234 },
        { VersionToDouble, "1.2.3.4b", v1234 + 1 },
        { VersionToDouble, "1.2", double( ( ( 1ull << 14 | 2 ) << 28 ) << 8 ) },
        { VersionToDouble, "a1", kNot },
        { VersionToDouble, " 1", kNot },
        { VersionToDouble, "1..2", kNot },
        { VersionToDouble, "1.16383", double( ( ( 1ull << 14 | 16383 ) << 28 ) << 8 ) },
        // Wider than 14 bits, inside or at the end: refused, not spilled into the neighbour.
        { VersionToDouble, "1.16384.0", kNot },
        { VersionToDouble, "1.16535.0", kNot },
        { VersionToDouble, "1.70000", kNot },
        { VersionToDouble, "1.2.3.4z", v1234 + 25 },
        { NumericToDouble, "1e3", 1000 },
        { NumericToDouble, "e3", kNot },
        { NumericToDouble, "  -.0", 0 },
        { NumericToDouble, "+0", 0 },
        { NumericToDouble, "", kNot },
        { NumericToDouble, "-", kNot },
        { NumericIntegerToDouble, "-1", 4294967295.0 },
        { NumericIntegerToDouble, "4294967296", kNot },
        { NumericIntegerToDouble, " -0", 0 },
        { NumericIntegerToDouble, "42", 42 },
        { IPAddressToDouble, "10.1.2.3", double( 0x0A010203 ) },
        { IPAddressToDouble, "10.1", double( 0x0A010000 ) },
        { IPAddressToDouble, "::1", double( 0x00000100 ) },
        { IPAddressToDouble, "10.1.256.1", kNot },
        { IPAddressToDouble, "10.1.2.300", kNot },
        { TimeDiffToDouble, "", 0 },
        { TimeDiffToDouble, "1 hour 30 minutes", 5400 },
        { TimeDiffToDouble, "2 days", 172800 },
        { TimeDiffToDouble, "3 months", 7776000 },
        { TimeDiffToDouble, "90", 90 },
        { TimeDiffToDouble, "1.5 h", 5400 },
        { TimeDiffToDouble, "-5 s", 5 },
        { TimeDiffToDouble, "soon", kNot },
        { DataSizeToDouble, "1.5 GB", 1.5 * 1073741824.0 },
        { DataSizeToDouble, "512 KB", 524288 },
        { DataSizeToDouble, "kB", kNot },
        { WMIDateToDouble, "2017031412345.000000+060", kNot },
        { WMIDateToDouble, "20171314123456.000000+060", kNot },
        { DAZDateToDouble, "Mon, 01 Jan 2018 00:30:00 +0100", kNot },
        { DAZDateToDouble, "Mon, 32 Jan 2018 00:30:00 +0000", kNot },
        { DAZDateToDouble, "Mon, 01 Jan 2018 00:30:00 +000", kNot },
    };
    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.text );
        EXPECT_EQ( c.convert( c.text, false ), c.expected );
    }
}

TEST( ValueConvertersTest, OrdersFollowTheValues ) {
    EXPECT_EQ( StringToDouble( "ABC", true ), StringToDouble( "abc", false ) );
    EXPECT_NE( StringToDouble( "ABC", false ), StringToDouble( "abc", false ) );
    EXPECT_EQ( StringToDouble( "12345678x", false ), StringToDouble( "12345678y", false ) );
    EXPECT_GT( StringToDouble( "\x80", false ), StringToDouble( "\x7F\xFF\xFF", false ) );
    EXPECT_LT( VersionToDouble( "7.0.2a", false ), VersionToDouble( "7.0.2b", false ) );
    EXPECT_EQ( VersionToDouble( "7.0.2a", false ), VersionToDouble( "7.0.2.0", false ) );
    EXPECT_EQ( VersionToDouble( "7.0.2b", false ), VersionToDouble( "7.0.2.1", false ) );

    // A valid date with zone +0000: 2018-01-01, 00:30:00.
    double const daz = DAZDateToDouble( "Mon, 01 Jan 2018 00:30:00 +0000", false );
    EXPECT_EQ( daz, double( ( ( ( 2018ull << 4 | 1 ) << 5 | 1 ) << 27 ) | 1800 ) );
    EXPECT_EQ( VariousDateToDouble( "Mon, 01 Jan 2018 00:30:00 +0000", false ), daz );
    EXPECT_LT( DAZDateToDouble( "Tue, 14 Mar 2017 12:34:56 +0100", false ), daz );
    EXPECT_LT( daz, DAZDateToDouble( "Fri, 02 Feb 2018 00:00:00 +0000", false ) );
    // 12:34:56.000 at +60 minutes is 11:34:56 UTC.
    EXPECT_EQ( WMIDateToDouble( "20170314123456.000000+060", false ),
               double( ( ( ( 2017ull << 4 | 3 ) << 5 | 14 ) << 27 ) | ( 1000ull * 41696 ) ) );
}

TEST( ValueConvertersTest, TableByValueType ) {
    EXPECT_EQ( FilterOperationToDoubleFunctions[2]( "1.2", false ),
               VersionToDouble( "1.2", false ) );
    EXPECT_EQ( FilterOperationToDoubleFunctions[5]( "10.1", false ),
               IPAddressToDouble( "10.1", false ) );
    EXPECT_EQ( FilterOperationToDoubleFunctions[9]( "-1", false ), 4294967295.0 );
    EXPECT_EQ( FilterOperationToDoubleFunctions[11]( "Ab", true ), StringToDouble( "ab", false ) );
    unsigned const numeric[] = { 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 0 };
    for ( std::size_t type = 0; type < kFilterOperationTypeCount; ++type ) {
        EXPECT_EQ( FilterOperationToSortKeyType[type], numeric[type] ) << type;
    }
}

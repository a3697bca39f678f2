// SADateTimeTest.cpp - reading the server's text forms of dates and times.

#include <gtest/gtest.h>

#include "SQLAccess/SADateTime.h"
#include "SQLAccess/SAException.h"

TEST( SADateTimeTest, ReadsDatesTimesFractionsAndOffsets ) {
    struct {
        char const* text;
        SADateTime expected;
    } const cases[] = {
        { "2024-02-29", SADateTime( 2024, 2, 29 ) },
        { "2024-02-29 13:14:15", SADateTime( 2024, 2, 29, 13, 14, 15 ) },
        { "2024-02-29 13:14:15.5", SADateTime( 2024, 2, 29, 13, 14, 15, 500000000 ) },
        { "2024-02-29 13:14:15.000001+00", SADateTime( 2024, 2, 29, 13, 14, 15, 1000 ) },
        // An offset is taken out, across a leap day.
        { "2024-03-01 00:30:00+01", SADateTime( 2024, 2, 29, 23, 30, 0 ) },
        { "2024-02-29 23:30:00.25-05:30", SADateTime( 2024, 3, 1, 5, 0, 0, 250000000 ) },
    };
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.text );
        EXPECT_EQ( SADateTime::FromText( c.text ), c.expected );
    }
    for ( char const* text : { "", "infinity", "2024-02-29 13:14", "2024-02-29 13:14:15 BC" } ) {
        SCOPED_TRACE( text );
        EXPECT_THROW( SADateTime::FromText( text ), SAException );
    }
    EXPECT_EQ( SADateTime( 2031, 1, 2, 3, 4, 5, 6007000 ).Text(), "2031-01-02 03:04:05.006007" );
    std::tm const leapDay = SADateTime( 2024, 2, 29, 12 ).AsTm();
    EXPECT_EQ( leapDay.tm_yday, 59 );
    EXPECT_EQ( leapDay.tm_wday, 4 );
}

// DateTest.cpp - tests of calendar dates, times of day and weekdays.

#include "Foundation/Date.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "Foundation/NumericConversion.h"

namespace {

using LostNaNUnsigned = ConversionLostNaN<unsigned int, double>;

constexpr double DAY = 86400;

void ExpectDate( long year, unsigned month, unsigned day, Date const& date ) {
    EXPECT_EQ( year, date.Year() );
    EXPECT_EQ( month, date.Month() );
    EXPECT_EQ( day, date.Day() );
    EXPECT_EQ( IsLeapYear( year ), date.IsLeap() );
}

void ExpectTime( unsigned hour, unsigned minute, double seconds, TimeOfDay const& time ) {
    EXPECT_EQ( hour, time.Hour() );
    EXPECT_EQ( minute, time.Minute() );
    EXPECT_DOUBLE_EQ( seconds, time.Seconds() );
}

TEST( DateTest, CalendarRules ) {
    struct {
        long year;
        bool leap;
    } const years[] = { { 2000, true }, { 1900, false }, { 2024, true },  { 2023, false },
                        { 0, true },    { -4, true },    { -100, false }, { -400, true } };

    for ( auto const& c : years ) {
        SCOPED_TRACE( c.year );
        EXPECT_EQ( c.leap, IsLeapYear( c.year ) );
    }
    EXPECT_EQ( 60U, DaysBeforeMonth( 3, true ) );
    EXPECT_EQ( 59U, DaysBeforeMonth( 3, false ) );
    EXPECT_EQ( 31U, DaysBeforeMonth( 2, true ) );
    EXPECT_EQ( 334U, DaysBeforeMonth( 12, false ) );
    EXPECT_EQ( 29U, DaysInMonth( 2, true ) );
    EXPECT_EQ( 28U, DaysInMonth( 2, false ) );
    EXPECT_EQ( 30U, DaysInMonth( 11, true ) );
    for ( unsigned month : { 0U, 13U } ) {
        EXPECT_THROW( DaysInMonth( month, false ), InvalidDate );
        EXPECT_THROW( DaysBeforeMonth( month, true ), InvalidDate );
    }
}

TEST( DateTest, ConstructionChecksTheDay ) {
    EXPECT_THROW( Date( 2017, 2, 29 ), InvalidDate );
    EXPECT_THROW( Date( 2017, 13, 1 ), InvalidDate );
    EXPECT_THROW( Date( 2017, 0, 1 ), InvalidDate );
    EXPECT_THROW( Date( 2017, 1, 0 ), InvalidDate );
    EXPECT_THROW( Date( 2017, 4, 31 ), InvalidDate );
    ExpectDate( 2016, 2, 29, Date( 2016, 2, 29 ) );
}

TEST( DateTest, DateOfAnInstant ) {
    struct {
        double seconds;
        long year;
        unsigned month;
        unsigned day;
    } const cases[] = {
        { 0, 2001, 1, 1 },
        { -1, 2000, 12, 31 },
        { DAY - 0.5, 2001, 1, 1 },
        { -978307200, 1970, 1, 1 },
        { 1748131200 - 978307200, 2025, 5, 25 },
        { -12622780800, 1601, 1, 1 },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.seconds );
        ExpectDate( c.year, c.month, c.day, Date( AbsoluteTime( c.seconds ) ) );
    }
    for ( double bad :
          { std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
            -std::numeric_limits<double>::infinity(), 3.2e16, -3.2e16 } ) {
        SCOPED_TRACE( bad );
        EXPECT_THROW( Date{ AbsoluteTime( bad ) }, InvalidDate );
    }
}

TEST( DateTest, StartRoundTripsAcrossTheCycles ) {
    // The last days of leap years, centuries and 400-year cycles are the odd cases.
    Date const dates[] = { Date( 2400, 12, 31 ), Date( 2004, 12, 31 ), Date( 2000, 12, 31 ),
                           Date( 2100, 12, 31 ), Date( 2101, 1, 1 ),   Date( 1600, 12, 31 ),
                           Date( 1, 1, 1 ),      Date( 0, 2, 29 ),     Date( -1, 12, 31 ),
                           Date( 2016, 2, 29 ),  Date( 2017, 3, 1 ),   Date( 9999, 12, 31 ) };
    for ( Date const& date : dates ) {
        SCOPED_TRACE( date.Year() * 10000 + date.Month() * 100 + date.Day() );
        Date const back( date.Start() );
        EXPECT_EQ( date, back );
        EXPECT_EQ( date.Start(), back.Start() );
        // Still the same day one second before the next.
        EXPECT_EQ( date, Date( date.Start() + ( DAY - 1 ) ) );
    }

    // Every day start over several 400-year cycles, before and after 2001.
    Date date( 1599, 12, 25 );
    AbsoluteTime start = date.Start();
    for ( int i = 0; i < 3 * 146097; ++i ) {
        ASSERT_EQ( date, Date( start ) ) << start.Seconds();
        ASSERT_EQ( start, date.Start() );
        ++date;
        start += DAY;
    }
}

TEST( DateTest, StepsAndArithmetic ) {
    Date date( 2016, 12, 31 );
    ++date;
    ExpectDate( 2017, 1, 1, date );
    EXPECT_FALSE( date.IsLeap() );
    --date;
    ExpectDate( 2016, 12, 31, date );

    Date march( 2016, 3, 1 );
    --march;
    ExpectDate( 2016, 2, 29, march );

    Date plus( 2017, 5, 25 );
    plus += 1.5 * DAY;
    ExpectDate( 2017, 5, 26, plus );
    Date minus( 2017, 5, 25 );
    minus -= 1;
    ExpectDate( 2017, 5, 24, minus );
    Date almost( 2017, 5, 25 );
    almost += DAY - 1;
    ExpectDate( 2017, 5, 25, almost );

    EXPECT_EQ( TimeDifference( 366 * DAY ), Date( 2017, 1, 1 ) - Date( 2016, 1, 1 ) );
    EXPECT_TRUE( Date( 2016, 12, 31 ) < Date( 2017, 1, 1 ) );
    EXPECT_TRUE( Date( 2017, 1, 31 ) < Date( 2017, 2, 1 ) );
    EXPECT_FALSE( Date( 2017, 2, 1 ) < Date( 2017, 2, 1 ) );
}

TEST( DateTest, StartRefusesDatesSetIntoImpossibleOnes ) {
    Date date( 2016, 2, 29 );
    date.SetYear( 2017 );
    EXPECT_THROW( date.Start(), InvalidDate );
    date.SetDay( 0 );
    EXPECT_THROW( date.Start(), InvalidDate );
    date.SetDay( 1 );
    date.SetMonth( 13 );
    EXPECT_THROW( date.Start(), InvalidDate );
    date.SetMonth( 3 );
    EXPECT_EQ( Date( 2017, 3, 1 ).Start(), date.Start() );
}

TEST( DateTest, TimeOfDayLimits ) {
    ExpectTime( 24, 0, 0, TimeOfDay( 24, 0, 0 ) );
    ExpectTime( 23, 60, 60, TimeOfDay( 23, 60, 60 ) );
    EXPECT_THROW( TimeOfDay( 25, 0, 0 ), InvalidTimeOfDay );
    EXPECT_THROW( TimeOfDay( 0, 61, 0 ), InvalidTimeOfDay );
    EXPECT_THROW( TimeOfDay( 0, 0, 60.5 ), InvalidTimeOfDay );
    EXPECT_THROW( TimeOfDay( 0, 0, -0.5 ), InvalidTimeOfDay );
}

TEST( DateTest, TimeOfDayWrapsAroundMidnight ) {
    TimeOfDay late( 23, 59, 30 );
    late += 45;
    ExpectTime( 0, 0, 15, late );

    TimeOfDay early( 0, 0, 10 );
    early -= 20;
    ExpectTime( 23, 59, 50, early );

    TimeOfDay many( 12, 0, 0 );
    many += 3 * DAY + 90.5;
    ExpectTime( 12, 1, 30.5, many );

    TimeOfDay back( 1, 0, 0 );
    back -= 10 * DAY + 2 * 3600;
    ExpectTime( 23, 0, 0, back );

    TimeOfDay endOfDay( 24, 0, 0 );
    endOfDay += 0;
    ExpectTime( 0, 0, 0, endOfDay );

    TimeOfDay broken( 1, 2, 3 );
    EXPECT_THROW( broken += std::numeric_limits<double>::quiet_NaN(), InvalidTimeOfDay );
    EXPECT_THROW( broken += std::numeric_limits<double>::infinity(), InvalidTimeOfDay );
}

TEST( DateTest, TimeOfDayOfAnInstantAndComparisons ) {
    ExpectTime( 0, 0, 0, TimeOfDay( AbsoluteTime( 0 ) ) );
    ExpectTime( 23, 59, 59.5, TimeOfDay( AbsoluteTime( -0.5 ) ) );
    ExpectTime( 12, 0, 5, TimeOfDay( AbsoluteTime( 730987205 ) ) );

    EXPECT_EQ( TimeDifference( -3600 - 60 - 0.5 ), TimeOfDay( 1, 0, 0 ) - TimeOfDay( 2, 1, 0.5 ) );
    EXPECT_TRUE( TimeOfDay( 1, 59, 59 ) < TimeOfDay( 2, 0, 0 ) );
    EXPECT_TRUE( TimeOfDay( 1, 1, 1 ) < TimeOfDay( 1, 1, 1.5 ) );
    EXPECT_EQ( TimeOfDay( 1, 1, 1 ), TimeOfDay( 1, 1, 1 ) );
    TimeOfDay const nan( 1, 1, std::numeric_limits<double>::quiet_NaN() );
    EXPECT_FALSE( nan == nan );
}

TEST( DateTest, DateAndTimeCarriesDays ) {
    // clang-format off
    struct {
        double seconds;
        long year;
        unsigned month;
        unsigned day;
        unsigned hour;
        double secondsIntoHour;
    } const cases[] = {
        { 2 * 3600, 2017, 5, 26, 1, 0 },
        { -23 * 3600, 2017, 5, 25, 0, 0 },
        { -23 * 3600 - 1, 2017, 5, 24, 23, 3599 },
        { 3 * DAY, 2017, 5, 28, 23, 0 },
        { 3600 + 0.25, 2017, 5, 26, 0, 0.25 },
        { -400 * DAY, 2016, 4, 20, 23, 0 },
    };

    // clang-format on
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.seconds );
        DateAndTime dt( Date( 2017, 5, 25 ), TimeOfDay( 23, 0, 0 ) );
        AbsoluteTime const before = dt.AsUniversalTime();
        dt += c.seconds;
        ExpectDate( c.year, c.month, c.day, dt.date );
        EXPECT_EQ( c.hour, dt.time.Hour() );
        EXPECT_DOUBLE_EQ( c.secondsIntoHour, dt.time.Minute() * 60 + dt.time.Seconds() );
        EXPECT_DOUBLE_EQ( c.seconds, ( dt.AsUniversalTime() - before ).Seconds() );
    }

    // Fractions that add up to just under a whole day must still cross midnight.
    DateAndTime edge( Date( 2017, 5, 25 ), TimeOfDay( 23, 59, 59.9 ) );
    edge += 0.2;
    ExpectDate( 2017, 5, 26, edge.date );
    edge -= 0.2;
    ExpectDate( 2017, 5, 25, edge.date );

    DateAndTime const a( AbsoluteTime( 12345.5 ) );
    EXPECT_EQ( AbsoluteTime( 12345.5 ), a.AsUniversalTime() );
    EXPECT_EQ( TimeDifference( 12345.5 - 100 ), a - DateAndTime( AbsoluteTime( 100 ) ) );
}

TEST( DateTest, DayOfWeek ) {
    // clang-format off
    struct {
        Date date;
        unsigned day;
    } const cases[] = {
        { Date( 2001, 1, 1 ), Monday },
        { Date( 2017, 5, 25 ), Thursday },
        { Date( 2000, 12, 31 ), Sunday },
        { Date( 1970, 1, 1 ), Thursday },
        { Date( 2024, 3, 2 ), Saturday },
        { Date( 1600, 1, 1 ), Saturday },
    };

    // clang-format on
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.date.Year() * 10000 + c.date.Month() * 100 + c.date.Day() );
        EXPECT_EQ( c.day, DayOfWeekOf( c.date ) );
        EXPECT_EQ( c.day, DayOfWeekOf( c.date.Start() + ( DAY - 0.5 ) ) );
    }
    EXPECT_THROW( DayOfWeekOf( AbsoluteTime( std::numeric_limits<double>::quiet_NaN() ) ),
                  LostNaNUnsigned );
}

}  // namespace

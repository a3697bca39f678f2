// CronScheduleTest.cpp - tests of cron next-run times and of the getters they are built from.

#include "Runtime/CronSchedule.h"

#include <cmath>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "Config/GetterFunc.h"
#include "Foundation/Date.h"
#include "Foundation/NumericConversion.h"

namespace {

constexpr unsigned kEvery = CronSchedule::kEvery;

// 2024-01-01 is a Monday.
AbsoluteTime At(
    long year, unsigned month, unsigned day, unsigned hour, unsigned minute, double seconds = 0 ) {
    return DateAndTime( Date( year, month, day ), TimeOfDay( hour, minute, seconds ) )
        .AsUniversalTime();
}

std::string Text( AbsoluteTime t ) {
    DateAndTime const dt( t );
    char text[64];
    std::snprintf( text, sizeof text, "%04ld-%02u-%02u %02u:%02u:%06.3f (day %u)",
                   static_cast<long>( dt.date.Year() ), dt.date.Month(), dt.date.Day(),
                   dt.time.Hour(), dt.time.Minute(), dt.time.Seconds(), DayOfWeekOf( t ) );
    return text;
}

TEST( CronScheduleTest, NextRunTimeAcrossHourDayAndWeekBoundaries ) {
    struct Case {
        unsigned minute, hour, dayOfWeek;
        AbsoluteTime from;
        AbsoluteTime expected;
    } const cases[] = {
        // Every minute: the next whole minute, keeping the fraction of a second.
        { kEvery, kEvery, kEvery, At( 2024, 1, 1, 10, 15, 30.25 ), At( 2024, 1, 1, 10, 16, 0.25 ) },
        { kEvery, kEvery, kEvery, At( 2024, 1, 1, 10, 15 ), At( 2024, 1, 1, 10, 16 ) },
        // Top of every hour, also across midnight and the year's end.
        { 0, kEvery, kEvery, At( 2024, 1, 1, 10, 15 ), At( 2024, 1, 1, 11, 0 ) },
        { 0, kEvery, kEvery, At( 2024, 1, 1, 11, 0 ), At( 2024, 1, 1, 12, 0 ) },
        { 0, kEvery, kEvery, At( 2024, 1, 1, 23, 30 ), At( 2024, 1, 2, 0, 0 ) },
        { 0, 0, kEvery, At( 2023, 12, 31, 23, 59, 59 ), At( 2024, 1, 1, 0, 0 ) },
        { 0, 0, kEvery, At( 2024, 2, 28, 12, 0 ), At( 2024, 2, 29, 0, 0 ) },
        // A fixed time of day: tomorrow once today's has passed.
        { 30, 14, kEvery, At( 2024, 1, 1, 15, 0 ), At( 2024, 1, 2, 14, 30 ) },
        { 30, 14, kEvery, At( 2024, 1, 1, 14, 29, 59.5 ), At( 2024, 1, 1, 14, 30, 0.5 ) },
        // Every minute of one hour.
        { kEvery, 14, kEvery, At( 2024, 1, 1, 10, 30 ), At( 2024, 1, 1, 14, 0 ) },
        { kEvery, 14, kEvery, At( 2024, 1, 1, 14, 20, 10 ), At( 2024, 1, 1, 14, 21 ) },
        { kEvery, 14, kEvery, At( 2024, 1, 1, 14, 59, 30 ), At( 2024, 1, 2, 14, 0 ) },
        // Days of the week.
        { 30, 14, 3, At( 2024, 1, 1, 15, 0 ), At( 2024, 1, 3, 14, 30 ) },
        { kEvery, kEvery, 1, At( 2024, 1, 6, 13, 45 ), At( 2024, 1, 8, 0, 0 ) },
        { kEvery, kEvery, 1, At( 2024, 1, 1, 13, 45 ), At( 2024, 1, 1, 13, 46 ) },
        { 30, kEvery, 1, At( 2024, 1, 7, 23, 45 ), At( 2024, 1, 8, 0, 30 ) },
        { kEvery, 14, 3, At( 2024, 1, 3, 15, 0 ), At( 2024, 1, 10, 14, 0 ) },
        // A whole week on, from the matching instant itself.
        { 0, 0, 0, At( 2024, 1, 7, 0, 0 ), At( 2024, 1, 14, 0, 0 ) },
        // Out-of-range fields: day 7 is Sunday, minute 75 is minute 15.
        { 0, 2, 7, At( 2024, 1, 1, 10, 0 ), At( 2024, 1, 7, 2, 0 ) },
        { 75, kEvery, kEvery, At( 2024, 1, 1, 10, 20 ), At( 2024, 1, 1, 11, 15 ) },
    };

    for ( Case const& c : cases ) {
        SCOPED_TRACE( testing::Message() << "minute " << c.minute << ", hour " << c.hour << ", day "
                                         << c.dayOfWeek << ", from " << Text( c.from ) );
        AbsoluteTime const next =
            CronSchedule( c.minute, c.hour, c.dayOfWeek ).NextRunTime( c.from );
        EXPECT_EQ( Text( c.expected ), Text( next ) );
        EXPECT_EQ( c.expected, next );
    }
}

TEST( CronScheduleTest, DoCalculateNextRunTimeIncludesAMatchingInstant ) {
    CronSchedule const topOfHour( 0, kEvery, kEvery );
    EXPECT_EQ( At( 2024, 1, 1, 11, 0 ),
               topOfHour.DoCalculateNextRunTime( At( 2024, 1, 1, 11, 0 ) ) );
    EXPECT_EQ( At( 2024, 1, 1, 12, 0 ), topOfHour.NextRunTime( At( 2024, 1, 1, 11, 0 ) ) );
}

TEST( CronScheduleTest, TimeDifferenceToNextWrapsAround ) {
    EXPECT_EQ( TimeDifference( 0 ), CronSchedule::CalculateTimeDifferenceToNext( 5, 5, 60, 60 ) );
    EXPECT_EQ( TimeDifference( 60 ), CronSchedule::CalculateTimeDifferenceToNext( 0, 59, 60, 60 ) );
    EXPECT_EQ( TimeDifference( 23 * 3600 ),
               CronSchedule::CalculateTimeDifferenceToNext( 14, 15, 24, 3600 ) );
}

TEST( CronScheduleTest, NaNTimeThrowsConversionLostNaN ) {
    using LostNaN = ConversionLostNaN<unsigned int, double>;
    EXPECT_THROW( CronSchedule( 0, 0, 0 ).NextRunTime( AbsoluteTime( std::nan( "" ) ) ), LostNaN );
}

TEST( CronScheduleTest, GetterBuildsSchedulesFromCurrentValues ) {
    unsigned hour = 2;
    CachedGetterFunc<unsigned int> hourGetter( [&] { return hour; } );
    TrivialGetterFunc<unsigned int> minuteGetter( 30 );
    CronScheduleGetter const getter( minuteGetter, hourGetter, CronScheduleGetter::kEvery );
    CronScheduleGetter const copy = getter;

    hour = 5;
    CronSchedule schedule = copy.MakeSchedule();
    EXPECT_EQ( 30u, schedule.minute );
    EXPECT_EQ( 2u, schedule.hour );  // cached until refreshed
    EXPECT_EQ( kEvery, schedule.dayOfWeek );

    hourGetter.Refresh();
    EXPECT_EQ( 5u, getter.MakeSchedule().hour );
}

TEST( GetterFuncTest, PlainGettersCallTheirFunctionEachTime ) {
    int calls = 0;
    GetterFunc<TimeDifference> const getter( [&] { return TimeDifference( ++calls ); } );
    EXPECT_EQ( TimeDifference( 1 ), getter() );
    EXPECT_EQ( TimeDifference( 2 ), getter() );

    GetterFunc<unsigned int> const empty{ std::function<unsigned int()>() };
    EXPECT_THROW( empty(), std::bad_function_call );
}

TEST( GetterFuncTest, CachedGettersCallTheirFunctionOnlyWhenMadeAndRefreshed ) {
    int calls = 0;
    std::string value = "first";
    CachedGetterFunc<std::string> getter( [&] {
        ++calls;
        return value;
    } );
    EXPECT_EQ( 1, calls );
    value = "second";
    EXPECT_EQ( "first", getter() );
    getter.Refresh();
    EXPECT_EQ( "second", getter() );
    EXPECT_EQ( 2, calls );

    GetterFunc<std::string> const& asBase = getter;
    EXPECT_EQ( "second", asBase() );
}

}  // namespace

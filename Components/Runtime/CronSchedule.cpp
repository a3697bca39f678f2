// CronSchedule.cpp - next run times of cron schedules, evaluated on the UTC calendar.

#include "Runtime/CronSchedule.h"

#include <cmath>

#include "Foundation/Date.h"
#include "Foundation/NumericConversion.h"

namespace {

constexpr TimeDifference kSecond( 1 );
constexpr TimeDifference kMinute( 60 );
constexpr TimeDifference kHour( 3600 );
constexpr TimeDifference kDay( 86400 );

}  // namespace

TrivialGetterFunc<unsigned int> const CronScheduleGetter::kEvery( CronSchedule::kEvery );

TimeDifference CronSchedule::CalculateTimeDifferenceToNext( unsigned target,
                                                            unsigned current,
                                                            unsigned modulus,
                                                            TimeDifference unit ) {
    // Unsigned arithmetic wraps modulo 2^32 before the final remainder.
    unsigned const steps = ( target - current + modulus ) % modulus;
    return unit * static_cast<double>( steps );
}

AbsoluteTime CronSchedule::DoCalculateNextRunTime( AbsoluteTime t ) const {
    if ( std::isnan( t.Seconds() ) ) {
        // The calendar cannot hold NaN; fail as the conversion of its seconds would.
        throw ConversionLostNaN<unsigned int, double>( t.Seconds() );
    }
    DateAndTime dt( t );

    unsigned const seconds = Nearby<unsigned int>( dt.time.Seconds() );
    dt += CalculateTimeDifferenceToNext( 0, seconds, 60, kSecond );

    if ( minute != kEvery ) {
        dt += CalculateTimeDifferenceToNext( minute, dt.time.Minute(), 60, kMinute );
    }

    if ( hour != kEvery ) {
        if ( hour != dt.time.Hour() && minute == kEvery ) {
            // Every minute of the target hour matches, so its first minute is the answer.
            dt += CalculateTimeDifferenceToNext( 0, dt.time.Minute(), 60, kMinute );
        }
        dt += CalculateTimeDifferenceToNext( hour, dt.time.Hour(), 24, kHour );
    }

    if ( dayOfWeek != kEvery ) {
        unsigned const target = dayOfWeek % 7;
        if ( DayOfWeekOf( dt.date ) != target ) {
            if ( minute == kEvery ) {
                dt += CalculateTimeDifferenceToNext( 0, dt.time.Minute(), 60, kMinute );
            }
            if ( hour == kEvery ) {
                dt += CalculateTimeDifferenceToNext( 0, dt.time.Hour(), 24, kHour );
            }
        }
        dt += CalculateTimeDifferenceToNext( target, DayOfWeekOf( dt.date ), 7, kDay );
    }

    return dt.AsUniversalTime();
}

AbsoluteTime CronSchedule::NextRunTime( AbsoluteTime t ) const {
    AbsoluteTime const next = DoCalculateNextRunTime( t );
    if ( next == t ) {
        return DoCalculateNextRunTime( t + kSecond );
    }
    return next;
}

CronSchedule CronScheduleGetter::MakeSchedule() const {
    return CronSchedule( ( *m_minute )(), ( *m_hour )(), ( *m_dayOfWeek )() );
}

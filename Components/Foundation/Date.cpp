// Date.cpp - UTC calendar dates, times of day and weekdays over AbsoluteTime.

#include "Foundation/Date.h"

#include <cmath>

#include "Foundation/NumericConversion.h"

namespace {

constexpr double SECONDS_PER_DAY = 86400;
constexpr double MEAN_GREGORIAN_YEAR = 31556952;

constexpr unsigned DAYS_IN_MONTH[12] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
constexpr unsigned DAYS_BEFORE_MONTH[12] = { 0,   31,  59,  90,  120, 151,
                                             181, 212, 243, 273, 304, 334 };

void CheckMonth( unsigned month ) {
    if ( month < 1 || month > 12 ) {
        throw InvalidDate();
    }
}

// Removes whole periods from seconds and returns their count. The remainder is kept in
// [0, period) even where rounding of the product would leave it just outside.
double TakeWholePeriods( double& seconds, double period ) {
    double count = std::floor( seconds / period );
    seconds -= count * period;
    if ( seconds < 0 ) {
        count -= 1;
        seconds += period;
    } else if ( seconds >= period ) {
        count += 1;
        seconds -= period;
    }
    return count;
}

}  // namespace

bool IsLeapYear( long year ) {
    return year % 4 == 0 && ( year % 100 != 0 || year % 400 == 0 );
}

unsigned DaysInMonth( unsigned month, bool leap ) {
    CheckMonth( month );
    return DAYS_IN_MONTH[month - 1] + ( leap && month == 2 ? 1 : 0 );
}

unsigned DaysBeforeMonth( unsigned month, bool leap ) {
    CheckMonth( month );
    return DAYS_BEFORE_MONTH[month - 1] + ( leap && month > 2 ? 1 : 0 );
}

Date::Date( long year, unsigned month, unsigned day )
    : m_year( year ), m_month( month ), m_day( day ), m_leap( IsLeapYear( year ) ) {
    CheckMonth( month );
    if ( day < 1 || day > DaysInMonth( month, m_leap ) ) {
        throw InvalidDate();
    }
}

Date::Date( AbsoluteTime const& t ) {
    double s = ( t - StartOfGregorianYear( 2001 ) ).Seconds();
    if ( std::isnan( s ) || !( std::fabs( s ) / MEAN_GREGORIAN_YEAR <= 1e9 ) ) {
        throw InvalidDate();
    }
    // The cycles start in 2001, the year after a 400-year leap year, so the last year of each
    // century and of each four years is the long one; a count of 4 centuries or 4 years can only
    // be that last day and is taken as 3.
    double year = 2001;
    year += 400 * TakeWholePeriods( s, 146097 * SECONDS_PER_DAY );
    double centuries = std::floor( s / ( 36524 * SECONDS_PER_DAY ) );
    if ( centuries > 3 ) {
        centuries = 3;
    }
    s -= centuries * 36524 * SECONDS_PER_DAY;
    year += 100 * centuries;
    year += 4 * TakeWholePeriods( s, 1461 * SECONDS_PER_DAY );
    double years = std::floor( s / ( 365 * SECONDS_PER_DAY ) );
    if ( years >= 4 ) {
        years = 3;
    }
    s -= years * 365 * SECONDS_PER_DAY;
    year += years;

    m_year = static_cast<std::int64_t>( year );
    m_leap = IsLeapYear( m_year );
    m_month = 1;
    while ( m_month < 12 && s >= DaysInMonth( m_month, m_leap ) * SECONDS_PER_DAY ) {
        s -= DaysInMonth( m_month, m_leap ) * SECONDS_PER_DAY;
        ++m_month;
    }
    m_day = static_cast<std::uint32_t>( std::floor( s / SECONDS_PER_DAY ) ) + 1;
}

void Date::SetYear( long year ) {
    m_year = year;
    m_leap = IsLeapYear( year );
}

AbsoluteTime Date::Start() const {
    if ( m_day == 0 || m_day > DaysInMonth( m_month, m_leap ) || m_leap != IsLeapYear( m_year ) ) {
        throw InvalidDate();
    }
    double const seconds = DaysBeforeMonth( m_month, m_leap ) * SECONDS_PER_DAY +
                           StartOfGregorianYear( m_year ).Seconds() +
                           ( m_day - 1 ) * SECONDS_PER_DAY;
    return AbsoluteTime( seconds );
}

Date& Date::operator++() {
    if ( m_day < DaysInMonth( m_month, m_leap ) ) {
        ++m_day;
        return *this;
    }
    m_day = 1;
    if ( m_month < 12 ) {
        ++m_month;
        return *this;
    }
    m_month = 1;
    SetYear( m_year + 1 );
    return *this;
}

Date& Date::operator--() {
    if ( m_day > 1 ) {
        --m_day;
        return *this;
    }
    if ( m_month > 1 ) {
        --m_month;
    } else {
        m_month = 12;
        SetYear( m_year - 1 );
    }
    m_day = DaysInMonth( m_month, m_leap );
    return *this;
}

Date& Date::operator+=( TimeDifference const& d ) {
    return *this = Date( Start() + d );
}

Date& Date::operator-=( TimeDifference const& d ) {
    return *this = Date( Start() - d );
}

bool operator<( Date const& a, Date const& b ) {
    if ( a.m_year != b.m_year ) {
        return a.m_year < b.m_year;
    }
    if ( a.m_month != b.m_month ) {
        return a.m_month < b.m_month;
    }
    return a.m_day < b.m_day;
}

TimeDifference operator-( Date const& a, Date const& b ) {
    return a.Start() - b.Start();
}

TimeOfDay::TimeOfDay( unsigned hour, unsigned minute, double seconds )
    : m_hour( hour ), m_minute( minute ), m_seconds( seconds ) {
    if ( hour > 24 || minute > 60 || seconds < 0 || seconds > 60 ) {
        throw InvalidTimeOfDay();
    }
}

TimeOfDay::TimeOfDay( AbsoluteTime const& t ) {
    *this += t - StartOfGregorianYear( 2001 );
}

TimeOfDay& TimeOfDay::operator+=( TimeDifference const& d ) {
    double s = m_seconds + std::fmod( d.Seconds(), SECONDS_PER_DAY );
    if ( !std::isfinite( s ) ) {
        // NaN or infinite seconds have no clock time, and converting them to minutes is undefined.
        throw InvalidTimeOfDay();
    }
    if ( s < 0 ) {
        s += SECONDS_PER_DAY;
    }
    m_minute += static_cast<std::uint32_t>( std::floor( s / 60 ) );
    m_seconds = std::fmod( s, 60 );
    m_hour = ( m_hour + m_minute / 60 ) % 24;
    m_minute = m_minute % 60;
    return *this;
}

TimeOfDay& TimeOfDay::operator-=( TimeDifference const& d ) {
    return *this += -d;
}

bool operator<( TimeOfDay const& a, TimeOfDay const& b ) {
    if ( a.m_hour != b.m_hour ) {
        return a.m_hour < b.m_hour;
    }
    if ( a.m_minute != b.m_minute ) {
        return a.m_minute < b.m_minute;
    }
    return a.m_seconds < b.m_seconds;
}

TimeDifference operator-( TimeOfDay const& a, TimeOfDay const& b ) {
    double const first = a.Hour() * 3600.0 + a.Minute() * 60.0 + a.Seconds();
    double const second = b.Hour() * 3600.0 + b.Minute() * 60.0 + b.Seconds();
    return TimeDifference( first - second );
}

AbsoluteTime DateAndTime::AsUniversalTime() const {
    return date.Start() + ( time - TimeOfDay() );
}

DateAndTime& DateAndTime::operator+=( TimeDifference const& d ) {
    TimeOfDay const before = time;
    time += d;
    // Whole days by construction; rounding keeps a sum such as 86399.99999999999 from losing
    // the day carried over midnight.
    double const days = std::round( ( d - ( time - before ) ) / TimeDifference( SECONDS_PER_DAY ) );
    date += TimeDifference( days * SECONDS_PER_DAY );
    return *this;
}

DateAndTime& DateAndTime::operator-=( TimeDifference const& d ) {
    return *this += -d;
}

TimeDifference operator-( DateAndTime const& a, DateAndTime const& b ) {
    return a.AsUniversalTime() - b.AsUniversalTime();
}

unsigned DayOfWeekOf( AbsoluteTime t ) {
    double const k = std::floor( ( t - StartOfGregorianYear( 2001 ) ).Seconds() / SECONDS_PER_DAY );
    double weekday = std::fmod( k + 1, 7 );
    if ( weekday < 0 ) {
        weekday += 7;
    }
    return Nearby<unsigned>( weekday );
}

unsigned DayOfWeekOf( Date const& date ) {
    return DayOfWeekOf( date.Start() );
}

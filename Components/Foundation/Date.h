// Date.h - UTC calendar dates, times of day and weekdays over AbsoluteTime.

#pragma once

#include <cstdint>

#include "Foundation/Exceptions.h"
#include "Runtime/AbsoluteTime.h"
#include "Runtime/TimeDifference.h"

class InvalidDate : public BasicException {};

class InvalidTimeOfDay : public BasicException {};

// The Gregorian rule, proleptic: also for years <= 0.
bool IsLeapYear( long year );

// Days of month 1..12; throws InvalidDate for another month.
unsigned DaysInMonth( unsigned month, bool leap );

// Days of the year before the first of month 1..12; throws InvalidDate for another month.
unsigned DaysBeforeMonth( unsigned month, bool leap );

// A day of the proleptic Gregorian calendar in UTC. The leap flag is computed whenever the year
// is set; Start() refuses a date that was set field by field into an impossible one.
class Date {
public:
    // Throws InvalidDate unless the month is 1..12 and the day within the month.
    Date( long year, unsigned month, unsigned day );

    // The UTC day containing the instant; throws InvalidDate for NaN or an instant more than
    // 1e9 years from 2001.
    explicit Date( AbsoluteTime const& t );

    std::int64_t Year() const { return m_year; }

    unsigned Month() const { return m_month; }

    unsigned Day() const { return m_day; }

    bool IsLeap() const { return m_leap; }

    void SetYear( long year );

    void SetMonth( unsigned month ) { m_month = month; }

    void SetDay( unsigned day ) { m_day = day; }

    // The instant at which the day begins; throws InvalidDate for an impossible date.
    AbsoluteTime Start() const;

    Date& operator++();
    Date& operator--();

    // The date of Start() moved by d: less than a day forward keeps the date, any part of a day
    // backward reaches the previous date.
    Date& operator+=( TimeDifference const& d );
    Date& operator-=( TimeDifference const& d );

    friend bool operator==( Date const& a, Date const& b ) {
        return a.m_year == b.m_year && a.m_month == b.m_month && a.m_day == b.m_day;
    }

    friend bool operator<( Date const& a, Date const& b );

private:
    std::int64_t m_year;
    std::uint32_t m_month;
    std::uint32_t m_day;
    bool m_leap;
};

TimeDifference operator-( Date const& a, Date const& b );

// A clock time in UTC. Up to 24:00:00, a minute of 60 and a second of 60 are accepted.
class TimeOfDay {
public:
    // Midnight, 00:00:00.
    TimeOfDay() = default;

    // Throws InvalidTimeOfDay if hour > 24, minute > 60, seconds < 0 or seconds > 60.
    TimeOfDay( unsigned hour, unsigned minute, double seconds );

    // The UTC time of day of the instant.
    explicit TimeOfDay( AbsoluteTime const& t );

    unsigned Hour() const { return m_hour; }

    unsigned Minute() const { return m_minute; }

    double Seconds() const { return m_seconds; }

    // Clock arithmetic: wraps around midnight in either direction.
    TimeOfDay& operator+=( TimeDifference const& d );
    TimeOfDay& operator-=( TimeDifference const& d );

    friend bool operator==( TimeOfDay const& a, TimeOfDay const& b ) {
        return a.m_hour == b.m_hour && a.m_minute == b.m_minute && a.m_seconds == b.m_seconds;
    }

    friend bool operator<( TimeOfDay const& a, TimeOfDay const& b );

private:
    std::uint32_t m_hour = 0;
    std::uint32_t m_minute = 0;
    double m_seconds = 0;
};

// May be negative.
TimeDifference operator-( TimeOfDay const& a, TimeOfDay const& b );

// A UTC date and clock time.
class DateAndTime {
public:
    DateAndTime( Date const& date, TimeOfDay const& time ) : date( date ), time( time ) {}

    // The date and time of day of the instant.
    explicit DateAndTime( AbsoluteTime const& t ) : date( t ), time( t ) {}

    AbsoluteTime AsUniversalTime() const;

    // The time of day moves by d with wrapping; the date by the whole days d spans, including a
    // day carried over midnight.
    DateAndTime& operator+=( TimeDifference const& d );
    DateAndTime& operator-=( TimeDifference const& d );

    Date date;
    TimeOfDay time;
};

TimeDifference operator-( DateAndTime const& a, DateAndTime const& b );

// Days of the week as DayOfWeekOf counts them.
enum DayOfWeek : unsigned {
    Sunday = 0,
    Monday = 1,
    Tuesday = 2,
    Wednesday = 3,
    Thursday = 4,
    Friday = 5,
    Saturday = 6,
};

// 0 = Sunday .. 6 = Saturday, of the UTC day containing the instant.
unsigned DayOfWeekOf( AbsoluteTime t );
unsigned DayOfWeekOf( Date const& date );

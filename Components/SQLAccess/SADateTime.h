// SADateTime.h - a calendar date and time as the database-access layer binds and reads it.

#pragma once

#include <ctime>
#include <string>

// A calendar date and time without a time zone (the layer's sessions run in UTC), to the
// nanosecond; PostgreSQL keeps microseconds, so finer digits are cut when it is bound.
class SADateTime {
public:
    // 1900-01-01 00:00:00, the calendar time of a zero struct tm.
    SADateTime() = default;

    SADateTime( int year,
                int month,
                int day,
                int hour = 0,
                int minute = 0,
                int second = 0,
                unsigned nanoseconds = 0 );

    // From a broken-down time as gmtime_r gives it (tm_year counts from 1900, tm_mon from 0).
    explicit SADateTime( std::tm const& time );

    // The UTC calendar time of a time_t; throws SAException for a time gmtime_r cannot break
    // down.
    static SADateTime FromUnixTime( std::time_t seconds );

    int GetYear() const { return m_year; }

    int GetMonth() const { return m_month; }

    int GetDay() const { return m_day; }

    int GetHour() const { return m_hour; }

    int GetMinute() const { return m_minute; }

    int GetSecond() const { return m_second; }

    unsigned Fraction() const { return m_nanoseconds; }

    // The broken-down time with its day of the week and of the year.
    std::tm AsTm() const;

    // "YYYY-MM-DD HH:MM:SS.ffffff", as bound to a statement parameter.
    std::string Text() const;

    // Reads PostgreSQL's output of a date, timestamp or timestamp with time zone (ISO style); an
    // offset from UTC is taken out. Throws SAException on any other text.
    static SADateTime FromText( std::string const& text );

    friend bool operator==( SADateTime const&, SADateTime const& ) = default;

private:
    int m_year = 1900;
    int m_month = 1;
    int m_day = 1;
    int m_hour = 0;
    int m_minute = 0;
    int m_second = 0;
    unsigned m_nanoseconds = 0;
};

// SADateTime.cpp - the text forms of a date and time.

#include "SQLAccess/SADateTime.h"

#include <cstdio>
#include <string>

#include "SQLAccess/SAException.h"

SADateTime::SADateTime( int year,
                        int month,
                        int day,
                        int hour,
                        int minute,
                        int second,
                        unsigned nanoseconds )
    : m_year( year ),
      m_month( month ),
      m_day( day ),
      m_hour( hour ),
      m_minute( minute ),
      m_second( second ),
      m_nanoseconds( nanoseconds ) {}

SADateTime::SADateTime( std::tm const& time )
    : SADateTime( time.tm_year + 1900,
                  time.tm_mon + 1,
                  time.tm_mday,
                  time.tm_hour,
                  time.tm_min,
                  time.tm_sec ) {}

SADateTime SADateTime::FromUnixTime( std::time_t seconds ) {
    std::tm universal{};
    if ( gmtime_r( &seconds, &universal ) == nullptr ) {
        throw SAException( "the time " + std::to_string( seconds ) + " has no calendar date" );
    }
    return SADateTime( universal );
}

std::tm SADateTime::AsTm() const {
    std::tm time{};
    time.tm_year = m_year - 1900;
    time.tm_mon = m_month - 1;
    time.tm_mday = m_day;
    time.tm_hour = m_hour;
    time.tm_min = m_minute;
    time.tm_sec = m_second;
    // Fills in the day of the week and of the year, which some readers of a tm go by.
    timegm( &time );
    return time;
}

std::string SADateTime::Text() const {
    char text[64];
    std::snprintf( text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%06u", m_year, m_month, m_day,
                   m_hour, m_minute, m_second, m_nanoseconds / 1000 );
    return text;
}

SADateTime SADateTime::FromText( std::string const& text ) {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int used = 0;
    // sscanf stops at the first mismatch; "used" tells how far the date or date and time reached.
    int const got = std::sscanf( text.c_str(), "%5d-%2d-%2d%n %2d:%2d:%2d%n", &year, &month, &day,
                                 &used, &hour, &minute, &second, &used );
    if ( got != 3 && got != 6 ) {
        throw SAException( "not a date and time: '" + text + "'" );
    }
    std::size_t at = static_cast<std::size_t>( used );
    unsigned nanoseconds = 0;
    if ( got == 6 && at < text.size() && text[at] == '.' ) {
        unsigned scale = 100000000;
        for ( ++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at ) {
            nanoseconds += static_cast<unsigned>( text[at] - '0' ) * scale;
            scale /= 10;
        }
    }
    int offsetSeconds = 0;
    if ( got == 6 && at < text.size() && ( text[at] == '+' || text[at] == '-' ) ) {
        int offsetHours = 0;
        int offsetMinutes = 0;
        int offsetRest = 0;
        if ( std::sscanf( text.c_str() + at + 1, "%2d:%2d:%2d", &offsetHours, &offsetMinutes,
                          &offsetRest ) < 1 ) {
            throw SAException( "not a date and time: '" + text + "'" );
        }
        offsetSeconds = ( offsetHours * 60 + offsetMinutes ) * 60 + offsetRest;
        if ( text[at] == '-' ) {
            offsetSeconds = -offsetSeconds;
        }
        at = text.find_first_not_of( "0123456789:", at + 1 );
    }
    if ( at != std::string::npos && at < text.size() ) {
        throw SAException( "not a date and time: '" + text + "'" );
    }
    SADateTime result( year, month, day, hour, minute, second, nanoseconds );
    if ( offsetSeconds != 0 ) {
        std::tm time = result.AsTm();
        time_t const utc = timegm( &time ) - offsetSeconds;
        gmtime_r( &utc, &time );
        result = SADateTime( time );
        result.m_nanoseconds = nanoseconds;
    }
    return result;
}

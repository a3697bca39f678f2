// CronSchedule.h - the minute, hour and day of week at which a scheduled job runs, in UTC.

#pragma once

#include "Config/GetterFunc.h"
#include "Runtime/AbsoluteTime.h"
#include "Runtime/TimeDifference.h"

// Names the instants whose UTC minute of the hour, hour of the day and day of the week (0 =
// Sunday) match its fields; a field of kEvery matches every value. A minute of 60 or more acts
// modulo 60 and a day of week modulo 7. There is no local time zone.
class CronSchedule {
public:
    static constexpr unsigned kEvery = 9999;

    CronSchedule( unsigned minute, unsigned hour, unsigned dayOfWeek )
        : minute( minute ), hour( hour ), dayOfWeek( dayOfWeek ) {}

    virtual ~CronSchedule() = default;

    CronSchedule( CronSchedule const& ) = default;
    CronSchedule& operator=( CronSchedule const& ) = default;

    // The first matching instant strictly after t. The fraction of a second of t carries over.
    // A NaN t throws ConversionLostNaN<unsigned int, double>.
    AbsoluteTime NextRunTime( AbsoluteTime t ) const;

    // The first matching instant at or after t; t itself when it lies on a whole minute that
    // matches.
    AbsoluteTime DoCalculateNextRunTime( AbsoluteTime t ) const;

    // How far a counter at current must move forward, in units, to reach target modulo modulus.
    static TimeDifference CalculateTimeDifferenceToNext( unsigned target,
                                                         unsigned current,
                                                         unsigned modulus,
                                                         TimeDifference unit );

    unsigned minute;
    unsigned hour;
    unsigned dayOfWeek;
};

// Builds a CronSchedule from the current values of three getters, so that a job's schedule
// follows its settings. It keeps references: the getters must outlive it and its copies.
class CronScheduleGetter {
public:
    // A getter that always yields CronSchedule::kEvery.
    static TrivialGetterFunc<unsigned int> const kEvery;

    CronScheduleGetter( GetterFunc<unsigned int> const& minute,
                        GetterFunc<unsigned int> const& hour,
                        GetterFunc<unsigned int> const& dayOfWeek )
        : m_minute( &minute ), m_hour( &hour ), m_dayOfWeek( &dayOfWeek ) {}

    virtual ~CronScheduleGetter() = default;

    CronScheduleGetter( CronScheduleGetter const& ) = default;
    CronScheduleGetter& operator=( CronScheduleGetter const& ) = default;

    CronSchedule MakeSchedule() const;

private:
    GetterFunc<unsigned int> const* m_minute;
    GetterFunc<unsigned int> const* m_hour;
    GetterFunc<unsigned int> const* m_dayOfWeek;
};

// SensorRecords.h - what one sensor report said about an event, and the validity windows of one
// sensor, in the vocabulary of the hypothesis protocol.

#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "Messages/HypothesisProtocol.h"
#include "Messages/StringHashMessage.h"
#include "Runtime/AbsoluteTime.h"
#include "Runtime/Interval.h"

class LogStream;

// The parts of a sensor report the records are made from.
struct SensorReport {
    std::string sensorName;
    std::string generalValue;
    std::string specificValue;
    double weight = 0;
    AbsoluteTime previousTime;
    AbsoluteTime evaluationTime;
    AbsoluteTime nextTime;
    TimeDifference period;
    bool firstFlag = false;
    bool secondFlag = false;
    bool thirdFlag = false;
};

// One event of one sensor report. Equality leaves out nextTime and the deadline; order is by
// event.
struct SensorRecord {
    EventID event;
    double weight = 0;
    AbsoluteTime previousTime;
    AbsoluteTime evaluationTime;
    Interval<AbsoluteTime> validity{};
    bool flag = false;
    bool general = false;
    bool specificFlag = false;
    AbsoluteTime nextTime;
    AbsoluteTime deadline;

    friend bool operator==( SensorRecord const& a, SensorRecord const& b );

    friend bool operator<( SensorRecord const& a, SensorRecord const& b ) {
        return a.event < b.event;
    }
};

SensorRecord GeneralSensorRecord( SensorReport const& report );
SensorRecord SpecificSensorRecord( SensorReport const& report );
SensorRecord EmptySensorRecord( EventID event );

// Event, weight and times of a; validity, flags, nextTime and deadline of b.
SensorRecord Merge( SensorRecord const& a, SensorRecord const& b );
SensorRecord Complete( SensorRecord record, Interval<AbsoluteTime> const& interval );

// The validity windows of one sensor. Equality compares the hash and t1 to t4; order the hash.
struct SensorValidityRecord {
    std::uint32_t hash = 0;
    bool flag = false;
    AbsoluteTime t1;
    AbsoluteTime t2;
    AbsoluteTime t3;
    AbsoluteTime t4;
    AbsoluteTime t5;
    AbsoluteTime t6;

    friend bool operator==( SensorValidityRecord const& a, SensorValidityRecord const& b ) {
        return a.hash == b.hash && a.t1 == b.t1 && a.t2 == b.t2 && a.t3 == b.t3 && a.t4 == b.t4;
    }

    friend bool operator<( SensorValidityRecord const& a, SensorValidityRecord const& b ) {
        return a.hash < b.hash;
    }
};

SensorValidityRecord EmptySensorValidityRecord( std::uint32_t hash );

// Hash and flag of a; t1 and t2 the earlier, t3 to t6 the later of each.
SensorValidityRecord Merge( SensorValidityRecord const& a, SensorValidityRecord const& b );
SensorValidityRecord Complete( SensorValidityRecord record,
                               Interval<AbsoluteTime> const& interval );

// Text forms: times as whole Unix seconds, flags as "true" or "false"; a reader leaves the record
// unchanged when any item fails.
std::ostream& operator<<( std::ostream& stream, SensorRecord const& record );
LogStream& operator<<( LogStream& stream, SensorRecord const& record );
std::istream& operator>>( std::istream& stream, SensorRecord& record );
std::ostream& operator<<( std::ostream& stream, SensorValidityRecord const& record );
LogStream& operator<<( LogStream& stream, SensorValidityRecord const& record );
std::istream& operator>>( std::istream& stream, SensorValidityRecord& record );

// Flags travel as one octet each; an octet above 1 fails the check 'flag <= 1'.
template <>
struct FieldOperator<HypothesisProtocol_1, SensorRecord> {
    static SplitRange<std::uint8_t*> Write( SplitRange<std::uint8_t*> buffer,
                                            HypothesisProtocol_1 const& protocol,
                                            SensorRecord const& record );
    static SplitRange<std::uint8_t const*> Read( SplitRange<std::uint8_t const*> buffer,
                                                 HypothesisProtocol_1 const& protocol,
                                                 SensorRecord& record );
};

template <>
struct FieldOperator<HypothesisProtocol_1, SensorValidityRecord> {
    static SplitRange<std::uint8_t*> Write( SplitRange<std::uint8_t*> buffer,
                                            HypothesisProtocol_1 const& protocol,
                                            SensorValidityRecord const& record );
    static SplitRange<std::uint8_t const*> Read( SplitRange<std::uint8_t const*> buffer,
                                                 HypothesisProtocol_1 const& protocol,
                                                 SensorValidityRecord& record );
};

// SensorRecords.cpp - building, merging and encoding sensor and sensor-validity records.

#include "Client/Questions/SensorRecords.h"

#include <algorithm>
#include <istream>
#include <ostream>
#include <sstream>

#include "Client/Questions/EventIdentifiers.h"
#include "Foundation/Assertions.h"
#include "Foundation/LogStream.h"
#include "Messages/TimeCodecs.h"

namespace {

using HypothesisFields::Get;
using HypothesisFields::Put;

// A report's values hold for its period and half again, the half kept within 5 minutes and an
// hour, when it looks ahead; otherwise over the time since the previous evaluation.
Interval<AbsoluteTime> Validity( SensorReport const& report ) {
    if ( report.firstFlag || report.thirdFlag ) {
        double const half = std::clamp( report.period.Seconds() / 2, 300.0, 3600.0 );
        return { report.evaluationTime,
                 report.evaluationTime + TimeDifference( report.period.Seconds() + half ) };
    }
    return { report.previousTime, report.evaluationTime };
}

SensorRecord FromReport( SensorReport const& report, std::string const& value ) {
    SensorRecord r;
    r.event = MakeEventID( report.sensorName, value );
    r.weight = report.weight;
    r.previousTime = report.previousTime;
    r.evaluationTime = report.evaluationTime;
    r.validity = Validity( report );
    r.flag = report.firstFlag;
    r.nextTime = report.nextTime;
    r.deadline = report.nextTime + ( report.nextTime - report.evaluationTime ) * 0.1;
    return r;
}

SplitRange<std::uint8_t*> PutFlag( SplitRange<std::uint8_t*> buffer, bool flag ) {
    return FieldOperator<BigEndian, std::uint8_t>::Write( buffer, OctetField(), flag ? 1 : 0 );
}

SplitRange<std::uint8_t const*> GetFlag( SplitRange<std::uint8_t const*> buffer, bool& value ) {
    std::uint8_t flag = 0;
    buffer = FieldOperator<BigEndian, std::uint8_t>::Read( buffer, OctetField(), flag );
    KORVEL_ASSERT( flag <= 1 );
    value = flag != 0;
    return buffer;
}

char const* Word( bool flag ) {
    return flag ? "true" : "false";
}

bool ReadWord( std::istream& stream, bool& flag ) {
    std::string word;
    if ( !( stream >> word ) ) {
        return false;
    }
    if ( word == "true" || word == "false" ) {
        flag = word == "true";
        return true;
    }
    stream.setstate( std::ios::failbit );
    return false;
}

bool ReadSeconds( std::istream& stream, AbsoluteTime& time ) {
    long seconds = 0;
    if ( !( stream >> seconds ) ) {
        return false;
    }
    time = Time_t_to_AbsoluteTime( seconds );
    return true;
}

template <typename Stream>
Stream& WriteRecord( Stream& stream, SensorRecord const& r ) {
    stream << " " << r.weight << " " << AbsoluteTime_to_time_t( r.previousTime ) << " "
           << AbsoluteTime_to_time_t( r.evaluationTime ) << " "
           << AbsoluteTime_to_time_t( r.validity.start ) << " "
           << AbsoluteTime_to_time_t( r.validity.end ) << " " << Word( r.flag ) << " "
           << Word( r.general ) << " " << Word( r.specificFlag ) << " "
           << AbsoluteTime_to_time_t( r.nextTime ) << " " << AbsoluteTime_to_time_t( r.deadline );
    return stream;
}

template <typename Stream>
Stream& WriteValidity( Stream& stream, SensorValidityRecord const& r ) {
    stream << r.hash << " " << Word( r.flag );
    for ( AbsoluteTime const* t : { &r.t1, &r.t2, &r.t3, &r.t4, &r.t5, &r.t6 } ) {
        stream << " " << AbsoluteTime_to_time_t( *t );
    }
    return stream;
}

}  // namespace

bool operator==( SensorRecord const& a, SensorRecord const& b ) {
    return a.event == b.event && a.weight == b.weight && a.previousTime == b.previousTime &&
           a.evaluationTime == b.evaluationTime && a.validity == b.validity && a.flag == b.flag &&
           a.general == b.general && a.specificFlag == b.specificFlag;
}

SensorRecord GeneralSensorRecord( SensorReport const& report ) {
    SensorRecord r = FromReport( report, report.generalValue );
    r.general = true;
    return r;
}

SensorRecord SpecificSensorRecord( SensorReport const& report ) {
    SensorRecord r = FromReport( report, report.specificValue );
    r.specificFlag = report.secondFlag;
    return r;
}

SensorRecord EmptySensorRecord( EventID event ) {
    SensorRecord r;
    r.event = event;
    return r;
}

SensorRecord Merge( SensorRecord const& a, SensorRecord const& b ) {
    SensorRecord r = b;
    r.event = a.event;
    r.weight = a.weight;
    r.previousTime = a.previousTime;
    r.evaluationTime = a.evaluationTime;
    return r;
}

SensorRecord Complete( SensorRecord record, Interval<AbsoluteTime> const& interval ) {
    record.validity = interval;
    record.flag = false;
    return record;
}

SensorValidityRecord EmptySensorValidityRecord( std::uint32_t hash ) {
    SensorValidityRecord r;
    r.hash = hash;
    return r;
}

SensorValidityRecord Merge( SensorValidityRecord const& a, SensorValidityRecord const& b ) {
    SensorValidityRecord r = a;
    r.t1 = std::min( a.t1, b.t1 );
    r.t2 = std::min( a.t2, b.t2 );
    r.t3 = std::max( a.t3, b.t3 );
    r.t4 = std::max( a.t4, b.t4 );
    r.t5 = std::max( a.t5, b.t5 );
    r.t6 = std::max( a.t6, b.t6 );
    return r;
}

SensorValidityRecord Complete( SensorValidityRecord record,
                               Interval<AbsoluteTime> const& interval ) {
    record.t3 = interval.start;
    record.t4 = interval.end;
    return record;
}

std::ostream& operator<<( std::ostream& stream, SensorRecord const& record ) {
    stream << record.event;
    return WriteRecord( stream, record );
}

LogStream& operator<<( LogStream& stream, SensorRecord const& record ) {
    std::ostringstream text;
    text << record.event;
    stream << text.str();
    return WriteRecord( stream, record );
}

std::istream& operator>>( std::istream& stream, SensorRecord& record ) {
    SensorRecord read;
    bool const ok =
        ( stream >> read.event >> read.weight ) && ReadSeconds( stream, read.previousTime ) &&
        ReadSeconds( stream, read.evaluationTime ) && ReadSeconds( stream, read.validity.start ) &&
        ReadSeconds( stream, read.validity.end ) && ReadWord( stream, read.flag ) &&
        ReadWord( stream, read.general ) && ReadWord( stream, read.specificFlag ) &&
        ReadSeconds( stream, read.nextTime ) && ReadSeconds( stream, read.deadline );
    if ( ok ) {
        record = read;
    }
    return stream;
}

std::ostream& operator<<( std::ostream& stream, SensorValidityRecord const& record ) {
    return WriteValidity( stream, record );
}

LogStream& operator<<( LogStream& stream, SensorValidityRecord const& record ) {
    return WriteValidity( stream, record );
}

std::istream& operator>>( std::istream& stream, SensorValidityRecord& record ) {
    SensorValidityRecord read;
    bool ok = ( stream >> read.hash ) && ReadWord( stream, read.flag );
    for ( AbsoluteTime* t : { &read.t1, &read.t2, &read.t3, &read.t4, &read.t5, &read.t6 } ) {
        ok = ok && ReadSeconds( stream, *t );
    }
    if ( ok ) {
        record = read;
    }
    return stream;
}

SplitRange<std::uint8_t*> FieldOperator<HypothesisProtocol_1, SensorRecord>::Write(
    SplitRange<std::uint8_t*> buffer, HypothesisProtocol_1 const&, SensorRecord const& r ) {
    buffer = Put( buffer, r.event );
    buffer = Put( buffer, r.weight );
    buffer = Put( buffer, r.previousTime );
    buffer = Put( buffer, r.evaluationTime );
    buffer = Put( buffer, r.validity.start );
    buffer = Put( buffer, r.validity.end );
    buffer = PutFlag( buffer, r.flag );
    buffer = PutFlag( buffer, r.general );
    buffer = PutFlag( buffer, r.specificFlag );
    buffer = Put( buffer, r.nextTime );
    return Put( buffer, r.deadline );
}

SplitRange<std::uint8_t const*> FieldOperator<HypothesisProtocol_1, SensorRecord>::Read(
    SplitRange<std::uint8_t const*> buffer, HypothesisProtocol_1 const&, SensorRecord& record ) {
    SensorRecord r;
    buffer = Get( buffer, r.event );
    buffer = Get( buffer, r.weight );
    buffer = Get( buffer, r.previousTime );
    buffer = Get( buffer, r.evaluationTime );
    buffer = Get( buffer, r.validity.start );
    buffer = Get( buffer, r.validity.end );
    buffer = GetFlag( buffer, r.flag );
    buffer = GetFlag( buffer, r.general );
    buffer = GetFlag( buffer, r.specificFlag );
    buffer = Get( buffer, r.nextTime );
    buffer = Get( buffer, r.deadline );
    record = r;
    return buffer;
}

SplitRange<std::uint8_t*> FieldOperator<HypothesisProtocol_1, SensorValidityRecord>::Write(
    SplitRange<std::uint8_t*> buffer, HypothesisProtocol_1 const&, SensorValidityRecord const& r ) {
    buffer = Put( buffer, EventID{ r.hash, 0 } );
    buffer = PutFlag( buffer, r.flag );
    for ( AbsoluteTime const* t : { &r.t1, &r.t2, &r.t3, &r.t4, &r.t5, &r.t6 } ) {
        buffer = Put( buffer, *t );
    }
    return buffer;
}

SplitRange<std::uint8_t const*> FieldOperator<HypothesisProtocol_1, SensorValidityRecord>::Read(
    SplitRange<std::uint8_t const*> buffer,
    HypothesisProtocol_1 const&,
    SensorValidityRecord& record ) {
    SensorValidityRecord r;
    EventID id;
    buffer = Get( buffer, id );
    r.hash = id.whatHash;
    buffer = GetFlag( buffer, r.flag );
    for ( AbsoluteTime* t : { &r.t1, &r.t2, &r.t3, &r.t4, &r.t5, &r.t6 } ) {
        buffer = Get( buffer, *t );
    }
    record = r;
    return buffer;
}

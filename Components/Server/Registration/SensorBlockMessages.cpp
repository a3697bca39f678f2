// SensorBlockMessages.cpp - the signed parts of sensor and gap blocks.

#include "Server/Registration/SensorBlockMessages.h"

#include <cstdint>

#include "Client/Sensors/SensorEvaluationData.h"
#include "Foundation/NumericConversion.h"

AddSensorMessageSigned SensorBlockContent( SensorEvaluationData const& sensor,
                                           unsigned previous,
                                           unsigned next ) {
    return AddSensorMessageSigned(
        sensor.name, sensor.query,
        static_cast<std::uint32_t>( Nearby<std::int64_t>( sensor.period.Seconds() ) ), sensor.type,
        sensor.result_type, sensor.event_flag, sensor.ignore_case_flag, sensor.keep_duplicates_flag,
        sensor.weight, sensor.content_hash, sensor.what_hash, previous, next );
}

AddSensorMessageSigned SensorGapMessage( unsigned previous, unsigned next ) {
    return AddSensorMessageSigned( "", "", 0, 0, 0, false, true, false, 0.0, 0, 0, previous, next );
}

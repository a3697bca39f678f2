// SensorBlockMessages.h - the signed parts of the sensor blocks the service keeps: a sensor chained
// to its neighbours, and the gap message that deletes what lies between two name hashes.

#pragma once

#include "Messages/ContentMessages.h"

class SensorEvaluationData;

// The signed part of a sensor's block; the period is sent in whole seconds, as the content hash
// counts it.
AddSensorMessageSigned SensorBlockContent( SensorEvaluationData const& sensor,
                                           unsigned previous,
                                           unsigned next );

// The signed part of a message that deletes what an agent holds between previous and next.
AddSensorMessageSigned SensorGapMessage( unsigned previous, unsigned next );

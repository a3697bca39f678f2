// ServerSensorStatsRecords.h - the records of the sensor statistics collector that carry
// protocol-buffer statistics.

#pragma once

#include <string>

#include "Protobuf/QueryMessage314.pb.h"
#include "Server/SensorStats/ServerSensorStats.h"

// A stored statistics request, its message and batch ids set, with the end of its activity.
struct ServerSensorStats::MessageWithExpiration {
    AbsoluteTime endTime;
    QueryMessage314::SensorStatsRequest request;
};

// The statistics of one sensor in the completed batch.
struct ServerSensorStats::CurrentStats {
    std::uint32_t sensorId = 0;
    // HTML-unescaped.
    std::string sensorName;
    QueryMessage314::SensorStats stats;
};

// The statistics of one row in a run: the row's own combined with the run's responses; only
// rows a response changed are written.
struct ServerSensorStats::MergeEntry {
    QueryMessage314::SensorStats stats;
    bool changed = false;
};

// SensorQuery.h - the directives of sensor scripts: platform blocks, sub-files and run settings.

#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "Runtime/TimeDifference.h"

// The parts of a query text for one platform.
struct SensorQueryData {
    std::string execSubfile;
    std::string execCommand;
    std::string body;
    std::map<std::string, std::string> subfiles;
    bool transcodeFlag = false;
    TimeDifference timeout;
    std::uint32_t retryLimit = 0;
};

// Reads the query once for the named platform; malformed directives never fail. A pure function.
SensorQueryData ProcessSensorQuery( std::string const& query,
                                    std::string const& platformName,
                                    bool transcodeDefault,
                                    TimeDifference timeoutDefault );

// "LINUX".
std::string ThisSensorPlatformName();

// FilterEvaluation.h - the tests of a question's filters against texts, observed values and a
// node's newest observations, and the values of a sensor that pass a select's filter.

#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Client/Questions/Observations.h"
#include "Messages/QueryMessage.h"
#include "Runtime/AbsoluteTime.h"
#include "Runtime/TimeDifference.h"

class Node;
class ObservationHistoryCollection;
class PollingSensorGroupInterface;
class ValueSystem;

// The parts of a filter operation's flags word.
namespace FilterFlags {
constexpr std::uint32_t AllValues = 1u << 26;
constexpr std::uint32_t Substring = 1u << 27;
constexpr std::uint32_t IgnoreCase = 1u << 28;
constexpr std::uint32_t Equal = 1u << 29;
constexpr std::uint32_t Greater = 1u << 30;
constexpr std::uint32_t Not = 1u << 31;

constexpr unsigned Delimiter( std::uint32_t flags ) {
    return ( flags >> 8 ) & 0xFF;
}

constexpr unsigned DelimiterIndex( std::uint32_t flags ) {
    return ( flags >> 16 ) & 0xF;
}
}  // namespace FilterFlags

// A management-group member that defines a parametrised sensor, or a signature group: neither
// passes nor fails a question (the signature is not covered by itself, and a definition is no
// test).
bool IsParameterDefinition( QueryMessage::FilterOperation const& op );
bool IsNeutralGroup( QueryMessage::FilterGroup const& group );

// Bits 14 to 31 of the selector give the start (bit 31 set: counted back from the end), bits 0
// to 13 the length (0x3FFF: to the end).
std::string GetFilterSubString( std::string const& text, std::uint32_t selector );
// The columns the operation tests.
std::vector<std::string> GetFilterSubStrings( QueryMessage::FilterOperation const& op,
                                              std::string const& text );

// None of these throws: a failure reads as "does not pass" and is logged. A regular expression
// that exceeds the matcher's complexity bound does not pass either.
bool Passes( QueryMessage::FilterOperation const& op, std::string const& text );
bool Passes( QueryMessage::FilterOperation const& op, ObservedValue const& value );
bool Passes( QueryMessage::FilterGroup const& group, ObservedValue const& value );
bool Passes( QueryMessage::FilterOperation const& op,
             ObservationHistoryCollection const& histories,
             AbsoluteTime now,
             std::uint32_t maxAgeMultiplier );
bool Passes( QueryMessage::FilterGroup const& group,
             ObservationHistoryCollection const& histories,
             AbsoluteTime now,
             std::uint32_t maxAgeMultiplier );

// The values of the sensor's newest observation that pass the group, until 32,000 are counted;
// {NoResultsHash, 1} when none.
std::vector<ValueWithMultiplicity> GetPassingValues( std::uint32_t sensorHash,
                                                     QueryMessage::FilterGroup const& group,
                                                     ObservationHistoryCollection const& histories,
                                                     AbsoluteTime now,
                                                     TimeDifference maxAge );

// The same over a history already looked up (or none).
std::vector<ValueWithMultiplicity> GetPassingValues( std::uint32_t sensorHash,
                                                     QueryMessage::FilterGroup const& group,
                                                     ObservationHistory const* history,
                                                     AbsoluteTime now,
                                                     TimeDifference maxAge );

// No observation, one in the future or one older than maxAge.
bool IsObservationStale( Node const& node,
                         std::uint32_t sensorHash,
                         AbsoluteTime now,
                         TimeDifference maxAge );

// Computes built-in sensors at once and schedules the others on demand, once sensors synced.
void ScheduleFilterGroupSensors( QueryMessage::FilterGroup const& group,
                                 AbsoluteTime now,
                                 PollingSensorGroupInterface& sensors,
                                 std::uint32_t nodeAddress,
                                 Node& node,
                                 std::uint32_t maximumDelaySeconds,
                                 ValueSystem& values );

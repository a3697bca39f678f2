// SensorEvaluationResult.h - the outcome of one sensor evaluation, and script output as values.

#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Runtime/TimeDifference.h"

// A status, the result strings, an error text and the resources used. A value; the factories
// give each status its fixed parts.
class SensorEvaluationResult {
public:
    enum class ResultStatusType : std::int32_t {
        Ok = 0,
        Timeout = 1,
        ProcessLeaked = 2,
        Quarantined = 3,
        Failure = 4,
        NoEngine = 5,
    };

    // What the evaluation used; 0 where the producer cannot measure.
    struct Times {
        TimeDifference elapsedTime;
        TimeDifference userTime;
        TimeDifference sysTime;
        std::uint64_t readBytes = 0;
        std::uint64_t writeBytes = 0;
        std::uint64_t otherBytes = 0;
    };

    // A Failure: "Sensor has not been evaluated".
    SensorEvaluationResult();
    SensorEvaluationResult( ResultStatusType status,
                            std::vector<std::string> strings,
                            std::string errorMessage,
                            Times const& times );

    static SensorEvaluationResult Ok( std::vector<std::string> strings, Times const& times );
    static SensorEvaluationResult Timeout( Times const& times );
    static SensorEvaluationResult ProcessLeaked( Times const& times );
    static SensorEvaluationResult Quarantined();
    static SensorEvaluationResult Failure( std::string const& message, Times const& times );
    static SensorEvaluationResult NoEngine( std::string const& message );

    ResultStatusType ResultStatus() const { return m_status; }

    std::vector<std::string> const& Strings() const { return m_strings; }

    std::string const& ErrorMessage() const { return m_errorMessage; }

    Times const& GetTimes() const { return m_times; }

    // Every string counts, repeated ones too.
    std::uint32_t UniqueStringCount() const;

    std::uint64_t TotalStringBytes() const;

private:
    ResultStatusType m_status;
    std::vector<std::string> m_strings;
    std::string m_errorMessage;
    Times m_times;
};

// The non-empty lines of a script's output, split at runs of CR and LF, with the two paths
// replaced by "[filepath]".
std::vector<std::string> ParseSensorResult( std::string const& output,
                                            std::string const& firstPath,
                                            std::string const& secondPath );
std::vector<std::string> ParseSensorResult( std::string const& output );

// The second path first, so a longer path holding the first is not split by it.
void ReplaceSensorFilePaths( std::string& line,
                             std::string const& firstPath,
                             std::string const& secondPath );

// The name hash of the text, lowered byte by byte with tolower when lowerCase is set.
std::uint32_t CalculateHash( std::string const& text, bool lowerCase );

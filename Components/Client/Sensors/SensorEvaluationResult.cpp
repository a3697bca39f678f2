// SensorEvaluationResult.cpp - evaluation outcomes and the splitting of script output.

#include "Client/Sensors/SensorEvaluationResult.h"

#include <cctype>
#include <utility>

#include "Client/Questions/HashedString.h"
#include "Foundation/HTMLEscape.h"
#include "Foundation/StringHelpers.h"

SensorEvaluationResult::SensorEvaluationResult()
    : m_status( ResultStatusType::Failure ), m_errorMessage( "Sensor has not been evaluated" ) {}

SensorEvaluationResult::SensorEvaluationResult( ResultStatusType status,
                                                std::vector<std::string> strings,
                                                std::string errorMessage,
                                                Times const& times )
    : m_status( status ),
      m_strings( std::move( strings ) ),
      m_errorMessage( std::move( errorMessage ) ),
      m_times( times ) {}

SensorEvaluationResult SensorEvaluationResult::Ok( std::vector<std::string> strings,
                                                   Times const& times ) {
    return SensorEvaluationResult( ResultStatusType::Ok, std::move( strings ), "", times );
}

SensorEvaluationResult SensorEvaluationResult::Timeout( Times const& times ) {
    return SensorEvaluationResult( ResultStatusType::Timeout, {}, "Sensor evaluation timed out",
                                   times );
}

SensorEvaluationResult SensorEvaluationResult::ProcessLeaked( Times const& times ) {
    return SensorEvaluationResult( ResultStatusType::ProcessLeaked, {},
                                   "The sensor leaked a child process", times );
}

SensorEvaluationResult SensorEvaluationResult::Quarantined() {
    return SensorEvaluationResult( ResultStatusType::Quarantined, {}, "The sensor is quarantined",
                                   Times() );
}

SensorEvaluationResult SensorEvaluationResult::Failure( std::string const& message,
                                                        Times const& times ) {
    return SensorEvaluationResult( ResultStatusType::Failure, {}, message, times );
}

SensorEvaluationResult SensorEvaluationResult::NoEngine( std::string const& message ) {
    return SensorEvaluationResult( ResultStatusType::NoEngine, {}, message, Times() );
}

std::uint32_t SensorEvaluationResult::UniqueStringCount() const {
    return static_cast<std::uint32_t>( m_strings.size() );
}

std::uint64_t SensorEvaluationResult::TotalStringBytes() const {
    std::uint64_t total = 0;
    for ( std::string const& text : m_strings ) {
        total += text.size();
    }
    return total;
}

std::vector<std::string> ParseSensorResult( std::string const& output,
                                            std::string const& firstPath,
                                            std::string const& secondPath ) {
    std::vector<std::string> strings;
    for ( std::string& line : MySplit( output, "\r\n" ) ) {
        ReplaceSensorFilePaths( line, firstPath, secondPath );
        if ( !line.empty() ) {
            strings.push_back( std::move( line ) );
        }
    }
    return strings;
}

std::vector<std::string> ParseSensorResult( std::string const& output ) {
    return ParseSensorResult( output, "", "" );
}

void ReplaceSensorFilePaths( std::string& line,
                             std::string const& firstPath,
                             std::string const& secondPath ) {
    if ( !secondPath.empty() ) {
        ReplaceEntity( line, secondPath, "[filepath]" );
    }
    if ( !firstPath.empty() ) {
        ReplaceEntity( line, firstPath, "[filepath]" );
    }
}

std::uint32_t CalculateHash( std::string const& text, bool lowerCase ) {
    if ( !lowerCase ) {
        return HashedString::CalculateHash( text );
    }
    std::string lowered( text );
    for ( char& c : lowered ) {
        c = static_cast<char>( std::tolower( static_cast<unsigned char>( c ) ) );
    }
    return HashedString::CalculateHash( lowered );
}

// SensorQuery.cpp - the directive reader of sensor scripts.

#include "Client/Sensors/SensorQuery.h"

#include <algorithm>
#include <vector>

#include "Foundation/GetObjectFromString.h"
#include "Foundation/LogStream.h"
#include "Foundation/StringHelpers.h"
#include "Foundation/StringUtilities.h"

namespace {

bool Begins( std::string const& line, char const* directive ) {
    return line.starts_with( directive );
}

std::string Argument( std::string const& line, char const* directive ) {
    return line.substr( std::char_traits<char>::length( directive ) );
}

std::uint32_t NumberOrZero( std::string const& text ) {
    unsigned value = 0;
    return GetObjectFromString( text, value ) ? value : 0;
}

}  // namespace

std::string ThisSensorPlatformName() {
    return "LINUX";
}

SensorQueryData ProcessSensorQuery( std::string const& query,
                                    std::string const& platformName,
                                    bool transcodeDefault,
                                    TimeDifference timeoutDefault ) {
    enum class State { Outside, Skipping, InPlatform, InSubfile };
    try {
        SensorQueryData data;
        data.transcodeFlag = transcodeDefault;
        data.timeout = timeoutDefault;
        State state = State::Outside;
        std::string subfileName;
        std::string subfileContent;
        for ( std::string const& line : MySplit( ReplaceCRLFWithLF( query ), "\n" ) ) {
            if ( state == State::Skipping ) {
                if ( Begins( line, "#KORVEL__END_PLATFORM" ) ) {
                    state = State::Outside;
                }
                continue;
            }
            if ( !Begins( line, "#KORVEL__" ) ) {
                ( state == State::InSubfile ? subfileContent : data.body ) += line + "\n";
                continue;
            }
            if ( Begins( line, "#KORVEL__BEGIN_SUBFILE " ) ) {
                subfileName = Argument( line, "#KORVEL__BEGIN_SUBFILE " );
                state = State::InSubfile;
            } else if ( Begins( line, "#KORVEL__END_SUBFILE" ) ) {
                if ( state == State::InSubfile ) {
                    data.subfiles[subfileName] = subfileContent;
                    subfileName.clear();
                    subfileContent.clear();
                    state = State::Outside;
                }
            } else if ( Begins( line, "#KORVEL__BEGIN_PLATFORM " ) ) {
                state = line.compare( 24, platformName.size(), platformName ) == 0
                            ? State::InPlatform
                            : State::Skipping;
            } else if ( Begins( line, "#KORVEL__END_PLATFORM" ) ) {
                if ( state == State::InPlatform ) {
                    state = State::Outside;
                }
            } else if ( Begins( line, "#KORVEL__EXEC_SUBFILE " ) ) {
                data.execSubfile = Argument( line, "#KORVEL__EXEC_SUBFILE " );
            } else if ( Begins( line, "#KORVEL__EXEC_COMMAND " ) ) {
                data.execCommand = Argument( line, "#KORVEL__EXEC_COMMAND " );
            } else if ( Begins( line, "#KORVEL__SET_TRANSCODE_FLAG " ) ) {
                data.transcodeFlag = line.size() > 28 && line[28] != '0';
            } else if ( Begins( line, "#KORVEL__EXEC_ENCODING " ) ) {
                // Recognised; has no effect on this platform.
            } else if ( Begins( line, "#KORVEL__TIMEOUT_MS " ) ) {
                double const ms = NumberOrZero( Argument( line, "#KORVEL__TIMEOUT_MS " ) );
                data.timeout = TimeDifference( std::min( ms / 1000.0, 300.0 ) );
            } else if ( Begins( line, "#KORVEL__RETRY_LIMIT " ) ) {
                data.retryLimit = NumberOrZero( Argument( line, "#KORVEL__RETRY_LIMIT " ) );
            }
        }
        return data;
    } catch ( ... ) {
        KORVEL_LOG( 0, "Exception thrown while processing query string: "
                           << query << " - " << WhatOfCaughtException() );
        throw;
    }
}

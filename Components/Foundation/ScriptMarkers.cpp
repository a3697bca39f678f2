// ScriptMarkers.cpp - platform sections and exec command lines of sensor scripts.

#include "Foundation/ScriptMarkers.h"

namespace {

struct ScriptType {
    char const* type;
    char const* command;
};

constexpr ScriptType SCRIPT_TYPES[] = {
    { "VBScript", "<InternalActiveScriptHost:VBScript>" },
    { "JScript", "<InternalActiveScriptHost:JScript>" },
    { "WMIQuery", "<InternalWMI>" },
    { "Python", "<InternalPython>" },
};

// The position after one line end at position (CR LF, CR or LF), or position when there is none.
std::size_t SkipLineEnd( std::string const& text, std::size_t position ) {
    if ( position < text.size() && text[position] == '\r' ) {
        ++position;
        if ( position < text.size() && text[position] == '\n' ) {
            ++position;
        }
    } else if ( position < text.size() && text[position] == '\n' ) {
        ++position;
    }
    return position;
}

}  // namespace

std::string ExtractQuery( std::string const& script, std::string const& platform ) {
    std::string const begin = SCRIPT_BEGIN_PLATFORM + platform;
    std::string const end = SCRIPT_END_PLATFORM + platform;
    std::string result;
    std::size_t position = 0;
    for ( ;; ) {
        std::size_t start = script.find( begin, position );
        if ( start == std::string::npos ) {
            return result;
        }
        std::size_t body = SkipLineEnd( script, start + begin.size() );
        std::size_t stop = script.find( end, body );
        if ( stop == std::string::npos ) {
            return result;
        }
        result.append( script, body, stop - body );
        position = stop + end.size();
        if ( position >= script.size() ) {
            return result;
        }
    }
}

std::string GetExecCommandFromType( std::string const& type ) {
    for ( auto const& known : SCRIPT_TYPES ) {
        if ( type == known.type ) {
            return std::string( SCRIPT_EXEC_COMMAND ) + known.command + "\n";
        }
    }
    return "";
}

std::string GetTypeFromCommand( std::string const& command, std::string const& defaultType ) {
    for ( auto const& known : SCRIPT_TYPES ) {
        if ( command == known.command ) {
            return known.type;
        }
    }
    return defaultType;
}

std::string GetTypeFromScript( std::string const& script, std::string const& defaultType ) {
    static std::string const marker = SCRIPT_EXEC_COMMAND;
    std::string command;
    std::size_t position = 0;
    for ( ;; ) {
        std::size_t found = script.find( marker, position );
        if ( found == std::string::npos ) {
            break;
        }
        std::size_t start = found + marker.size();
        std::size_t lineEnd = script.find_first_of( "\r\n", start );
        std::size_t stop = lineEnd == std::string::npos ? script.size() : lineEnd;
        if ( stop > start ) {
            command = script.substr( start, stop - start );
        }
        if ( stop >= script.size() ) {
            break;
        }
        position = stop;
    }
    return GetTypeFromCommand( command, defaultType );
}

std::string RemoveExecCommandFromScript( std::string const& script ) {
    if ( script.compare( 0, sizeof SCRIPT_EXEC_COMMAND - 1, SCRIPT_EXEC_COMMAND ) != 0 ) {
        return script;
    }
    std::size_t lineEnd = script.find_first_of( "\r\n" );
    if ( lineEnd == std::string::npos ) {
        return script;
    }
    return script.substr( SkipLineEnd( script, lineEnd ) );
}

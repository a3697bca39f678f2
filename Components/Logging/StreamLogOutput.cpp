// StreamLogOutput.cpp - the direct stream log output.

#include "Logging/StreamLogOutput.h"

#include "Logging/LogTimeStamp.h"
#include "Runtime/CurrentThread.h"

void StreamLogOutput::Output( std::string& text, unsigned level, LogName /*name*/ ) {
    // An output must never fail its writer: a broken stream or log mutex costs the statement only.
    try {
        std::string const prefix = LogTimeStamp( level, KorvelGetCurrentThreadId() );
        HeldLogMutex held( true );
        m_stream.write( prefix.data(), static_cast<std::streamsize>( prefix.size() ) );
        m_stream.write( text.data(), static_cast<std::streamsize>( text.size() ) );
        if ( text.empty() || text.back() != '\n' ) {
            m_stream.put( '\n' );
        }
    } catch ( ... ) {
    }
}

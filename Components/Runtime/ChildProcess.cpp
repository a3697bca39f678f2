// ChildProcess.cpp - the platform-independent parts of the pipe ends.

#include "Runtime/ChildProcess.h"

#include "Runtime/Clock.h"
#include "Runtime/StopEvent.h"

void ChildProcessSink::WriteAndEnd( Range<unsigned char const*> data,
                                    TimeDifference timeout,
                                    StopEvent const& stop ) {
    if ( Write( data, timeout, stop ) ) {
        End();
        return;
    }
    if ( stop.IsStopped() ) {
        throw DetailedException( "Stopped while writing to pipe" );
    }
    throw DetailedException( "Timed out writing to pipe" );
}

std::string ChildProcessSource::ReadAll( std::size_t sizeCap,
                                         TimeDifference timeout,
                                         Clock const& clock,
                                         StopEvent const& stop ) {
    std::string result;
    if ( endOfData ) {
        return result;
    }
    MonotonicTime const deadline = clock.NowMonotonic() + timeout;
    unsigned char buffer[1024];
    while ( !endOfData ) {
        MonotonicTime const now = clock.NowMonotonic();
        if ( now >= deadline ) {
            throw DetailedException( "Timed out reading from pipe" );
        }
        if ( stop.IsStopped() ) {
            throw DetailedException( "Stopped while reading from pipe" );
        }
        std::size_t const got = ReadSome( Range<unsigned char*>( buffer, buffer + sizeof buffer ),
                                          deadline - now, stop );
        if ( result.size() + got > sizeCap ) {
            throw DetailedException( "Data read from pipe is too large" );
        }
        result.append( reinterpret_cast<char const*>( buffer ), got );
    }
    return result;
}

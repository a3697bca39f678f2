// Interval.cpp - the stream forms of intervals of times and of durations.

#include "Runtime/Interval.h"

#include <istream>
#include <ostream>

#include "Foundation/InStream.h"
#include "Foundation/LogStream.h"
#include "Foundation/StreamFormats.h"

std::ostream& operator<<( std::ostream& stream, Interval<AbsoluteTime> const& interval ) {
    WriteNumericTime( stream, interval.start ) << ' ';
    return WriteNumericTime( stream, interval.end );
}

std::istream& operator>>( std::istream& stream, Interval<AbsoluteTime>& interval ) {
    Interval<AbsoluteTime> read;
    ReadNumericTime( stream, read.start );
    ReadNumericTime( stream, read.end );
    if ( !stream.fail() ) {
        interval = read;
    }
    return stream;
}

std::ostream& operator<<( std::ostream& stream, Interval<TimeDifference> const& interval ) {
    WriteNumericTimeDifference( stream, interval.start ) << ' ';
    return WriteNumericTimeDifference( stream, interval.end );
}

std::istream& operator>>( std::istream& stream, Interval<TimeDifference>& interval ) {
    Interval<TimeDifference> read;
    ReadNumericTimeDifference( stream, read.start );
    ReadNumericTimeDifference( stream, read.end );
    if ( !stream.fail() ) {
        interval = read;
    }
    return stream;
}

LogStream& operator<<( LogStream& stream, Interval<AbsoluteTime> const& interval ) {
    return stream << interval.start << " " << interval.end;
}

InStream& operator>>( InStream& in, Interval<AbsoluteTime>& interval ) {
    // Reading ignores the precision; it is the one the writer uses.
    AbsoluteTimeFormat const format{ TimeDifference( 1 ) };
    Interval<AbsoluteTime> read;
    in.MatchLiteral( "(" );
    ReadFormatted( in, format, read.start );
    in.MatchLiteral( "..." );
    ReadFormatted( in, format, read.end );
    in.MatchLiteral( ")" );
    interval = read;
    return in;
}

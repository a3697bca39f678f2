// Interval.h - closed intervals of two bounds, and the stream forms of intervals of times and of
// durations.

#pragma once

#include <iosfwd>

#include "Runtime/AbsoluteTime.h"
#include "Runtime/TimeDifference.h"

class InStream;
class LogStream;

// The closed set from start to end, both included; start == end is one instant. start <= end is
// expected, and the bounds may be infinite. Ordered by start, then by end.
template <typename T>
struct Interval {
    T start;
    T end;

    // Where the interval stands for the half-open offsets [start, end): their count, and
    // whether there are none.
    T size() const { return end - start; }

    bool empty() const { return start == end; }

    friend bool operator==( Interval const& a, Interval const& b ) {
        return a.start == b.start && a.end == b.end;
    }

    friend bool operator<( Interval const& a, Interval const& b ) {
        return a.start < b.start || ( a.start == b.start && a.end < b.end );
    }
};

// Both bounds as numeric times (seconds since 2001-01-01, 15 significant digits), one space
// between them. The reader changes the interval only when both bounds were read.
std::ostream& operator<<( std::ostream& stream, Interval<AbsoluteTime> const& interval );
std::istream& operator>>( std::istream& stream, Interval<AbsoluteTime>& interval );

// Both bounds as numeric durations, one space between them; read back as above.
std::ostream& operator<<( std::ostream& stream, Interval<TimeDifference> const& interval );
std::istream& operator>>( std::istream& stream, Interval<TimeDifference>& interval );

// Both bounds as the log writes times, one space between them.
LogStream& operator<<( LogStream& stream, Interval<AbsoluteTime> const& interval );

// "(", a time, "...", a time, ")" in versioned-stream fields; the interval changes only when all
// of it was read. Throws InStream::ReadFailed and the time reader's exceptions.
InStream& operator>>( InStream& in, Interval<AbsoluteTime>& interval );

// TimeLine.h - sets of instants kept as sorted closed intervals, with searches and set algebra.

#pragma once

#include <iosfwd>
#include <utility>
#include <vector>

#include "Foundation/Range.h"
#include "Runtime/AbsoluteTime.h"
#include "Runtime/Interval.h"

class InStream;
class OutStream;
struct OneLineContainer;

// A set of instants as a list of closed intervals. In normal form the intervals are sorted, each
// has start <= end and none overlaps or touches the next (each start is above the previous end);
// zero-length intervals are allowed and the empty list is the empty set. The searches and set
// operations expect normal operands and give normal results; Normalize() makes any list normal.
// A plain value: callers serialise access to a shared one.
//
// The set operations work on closed sets: a difference keeps the bounds of what it removes, so
// removing a single instant changes nothing, and the complement holds the gaps with their bounds.
class TimeLine {
public:
    using const_iterator = std::vector<Interval<AbsoluteTime>>::const_iterator;

    TimeLine() = default;

    explicit TimeLine( std::vector<Interval<AbsoluteTime>> list )
        : intervals( std::move( list ) ) {}

    explicit TimeLine( Interval<AbsoluteTime> const& interval ) : intervals{ interval } {}

    // The first interval whose end >= t.
    const_iterator lower_bound( AbsoluteTime t ) const;

    // The first interval whose start > t.
    const_iterator upper_bound( AbsoluteTime t ) const;

    // The interval that holds t, or the empty range at lower_bound( t ).
    Range<const_iterator> OverlappingRange( AbsoluteTime t ) const;

    // Every interval that overlaps or touches i.
    Range<const_iterator> OverlappingRange( Interval<AbsoluteTime> const& i ) const;

    bool Contains( AbsoluteTime t ) const;

    // One interval holds all of i.
    bool Contains( Interval<AbsoluteTime> const& i ) const;

    // Some interval overlaps or touches i.
    bool Intersects( Interval<AbsoluteTime> const& i ) const;

    // Every interval of other lies inside one interval of this line; the empty line is contained
    // in every line.
    bool Contains( TimeLine const& other ) const;

    // Some interval of each line overlap or touch; false when either is empty.
    bool Intersects( TimeLine const& other ) const;

    // Sorts and merges overlapping and touching intervals in place. An interval that is not
    // start <= end (reversed, or with a NaN bound) holds no instant and is dropped.
    void Normalize();

    // The gaps between the intervals, each with its bounds, from -infinity to +infinity.
    TimeLine operator~() const;

    // The compound forms append in place when the right operand lies after this line (and cut the
    // tail in place for - and &); otherwise they compute the binary operation.
    TimeLine& operator|=( TimeLine const& other );
    TimeLine& operator&=( TimeLine const& other );
    TimeLine& operator-=( TimeLine const& other );
    TimeLine& operator^=( TimeLine const& other );
    TimeLine& operator|=( Interval<AbsoluteTime> const& i );
    TimeLine& operator&=( Interval<AbsoluteTime> const& i );
    TimeLine& operator-=( Interval<AbsoluteTime> const& i );
    TimeLine& operator^=( Interval<AbsoluteTime> const& i );

    friend bool operator==( TimeLine const& a, TimeLine const& b ) {
        return a.intervals == b.intervals;
    }

    std::vector<Interval<AbsoluteTime>> intervals;
};

// Union: overlapping and touching intervals merge.
TimeLine operator|( TimeLine const& a, TimeLine const& b );

// Intersection: for every pair of intervals that overlap or touch, their common part (touching
// pairs give one instant).
TimeLine operator&( TimeLine const& a, TimeLine const& b );

// The closure of a without b.
TimeLine operator-( TimeLine const& a, TimeLine const& b );

// The closures of a without b and of b without a, united.
TimeLine operator^( TimeLine const& a, TimeLine const& b );

TimeLine operator|( TimeLine const& a, Interval<AbsoluteTime> const& b );
TimeLine operator&( TimeLine const& a, Interval<AbsoluteTime> const& b );
TimeLine operator-( TimeLine const& a, Interval<AbsoluteTime> const& b );
TimeLine operator^( TimeLine const& a, Interval<AbsoluteTime> const& b );
TimeLine operator|( Interval<AbsoluteTime> const& a, TimeLine const& b );
TimeLine operator&( Interval<AbsoluteTime> const& a, TimeLine const& b );
TimeLine operator-( Interval<AbsoluteTime> const& a, TimeLine const& b );
TimeLine operator^( Interval<AbsoluteTime> const& a, TimeLine const& b );

// Each result interval runs from an interval of a that meets b over every following interval of
// a that begins no later than the next interval of b reaching beyond it: the stretches of a
// around its meetings with b, without the gaps of a inside them.
TimeLine CompressedIntersection( TimeLine const& a, TimeLine const& b );

// The count and "\n", then each interval in its plain form followed by one space.
std::ostream& operator<<( std::ostream& stream, TimeLine const& line );

// Reads the plain form; the line is replaced only when the whole form was read.
std::istream& operator>>( std::istream& stream, TimeLine& line );

// In versioned streams: the count as an unsigned field of width 20, "{", then per interval "(",
// start, "...", end, ")" with the times to the second (fractions are cut off), and "}".
void WriteFormatted( OutStream& out, OneLineContainer const& format, TimeLine const& line );
OutStream& operator<<( OutStream& out, TimeLine const& line );

// Reads the form above; the line is replaced only once the closing "}" was read. Throws
// InStream::ReadFailed and the field readers' exceptions.
void ReadFormatted( InStream& in, OneLineContainer const& format, TimeLine& line );
InStream& operator>>( InStream& in, TimeLine& line );

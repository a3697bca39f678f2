// TimeLine.cpp - sets of instants kept as sorted closed intervals, with searches and set algebra.

#include "Runtime/TimeLine.h"

#include <algorithm>
#include <istream>
#include <limits>
#include <ostream>
#include <sstream>

#include "Foundation/ContainerFormats.h"
#include "Foundation/InStream.h"
#include "Foundation/OutStream.h"
#include "Foundation/StreamFormats.h"

namespace {

using Line = std::vector<Interval<AbsoluteTime>>;
using Iterator = Line::const_iterator;

AbsoluteTime const MINUS_INFINITY( -std::numeric_limits<double>::infinity() );
AbsoluteTime const PLUS_INFINITY( std::numeric_limits<double>::infinity() );

// One operand cut against the hull of the other: the fore part ends before the other's first
// start, the aft part starts after the other's last end, and only the middle between them can
// meet the other. Against an empty line everything is fore.
struct Parts {
    Iterator begin;
    Iterator foreEnd;
    Iterator aftBegin;
    Iterator end;
};

Parts SplitAgainstHull( Line const& line, Line const& other ) {
    if ( other.empty() ) {
        return { line.begin(), line.end(), line.end(), line.end() };
    }
    AbsoluteTime const hullStart = other.front().start;
    AbsoluteTime const hullEnd = other.back().end;
    Iterator const foreEnd = std::partition_point(
        line.begin(), line.end(),
        [&]( Interval<AbsoluteTime> const& i ) { return i.end < hullStart; } );
    Iterator const aftBegin = std::partition_point(
        foreEnd, line.end(),
        [&]( Interval<AbsoluteTime> const& i ) { return i.start <= hullEnd; } );
    return { line.begin(), foreEnd, aftBegin, line.end() };
}

bool HullsApart( Line const& a, Line const& b ) {
    return a.back().end < b.front().start || b.back().end < a.front().start;
}

// Pieces in order of their starts: one that meets the last result extends it.
void AppendOrExtend( Line& out, AbsoluteTime start, AbsoluteTime end ) {
    if ( !out.empty() && start <= out.back().end ) {
        out.back().end = std::max( out.back().end, end );
    } else {
        out.push_back( { start, end } );
    }
}

// The closure of a without b. The gap k of b lies between b[k - 1] and b[k]; the first gap has
// no lower bound and the last no upper bound, so an infinite bound of a stays when b does not
// reach it. A piece of a in a gap is [max(c, gap start), min(e, gap end)], present when a starts
// before the gap ends and ends after it starts.
Line Difference( Line const& a, Line const& b ) {
    if ( a.empty() || b.empty() ) {
        return a;
    }
    Parts const parts = SplitAgainstHull( a, b );
    Line out;
    out.reserve( a.size() + 1 );
    out.insert( out.end(), parts.begin, parts.foreEnd );
    std::size_t const n = b.size();
    std::size_t k = 0;
    if ( parts.foreEnd != parts.aftBegin ) {
        AbsoluteTime const firstStart = parts.foreEnd->start;
        k = static_cast<std::size_t>( std::partition_point( b.begin(), b.end(),
                                                            [&]( Interval<AbsoluteTime> const& i ) {
                                                                return i.start <= firstStart;
                                                            } ) -
                                      b.begin() );
    }
    for ( Iterator p = parts.foreEnd; p != parts.aftBegin; ++p ) {
        AbsoluteTime const c = p->start;
        AbsoluteTime const e = p->end;
        while ( k < n && b[k].start <= c ) {
            ++k;
        }
        // Here b[k] is the first interval of b that starts after c.
        for ( ;; ) {
            if ( k > 0 && !( b[k - 1].end < e ) ) {
                break;
            }
            AbsoluteTime const lo = k == 0 ? c : std::max( c, b[k - 1].end );
            AbsoluteTime const hi = k == n ? e : std::min( e, b[k].start );
            AppendOrExtend( out, lo, hi );
            if ( k == n || b[k].start > e ) {
                break;
            }
            ++k;
        }
    }
    out.insert( out.end(), parts.aftBegin, parts.end );
    return out;
}

Line Union( Line const& a, Line const& b ) {
    if ( b.empty() ) {
        return a;
    }
    if ( a.empty() ) {
        return b;
    }
    Parts const pa = SplitAgainstHull( a, b );
    Parts const pb = SplitAgainstHull( b, a );
    Line out;
    out.reserve( a.size() + b.size() );
    // At most one operand has a fore part, and at most one an aft part.
    out.insert( out.end(), pa.begin, pa.foreEnd );
    out.insert( out.end(), pb.begin, pb.foreEnd );
    Iterator p = pa.foreEnd;
    Iterator q = pb.foreEnd;
    while ( p != pa.aftBegin && q != pb.aftBegin ) {
        AbsoluteTime const start = std::min( p->start, q->start );
        AbsoluteTime end = start;
        for ( ;; ) {
            if ( p != pa.aftBegin && p->start <= end ) {
                end = std::max( end, p->end );
                ++p;
            } else if ( q != pb.aftBegin && q->start <= end ) {
                end = std::max( end, q->end );
                ++q;
            } else {
                break;
            }
        }
        out.push_back( { start, end } );
    }
    out.insert( out.end(), p, pa.aftBegin );
    out.insert( out.end(), q, pb.aftBegin );
    out.insert( out.end(), pa.aftBegin, pa.end );
    out.insert( out.end(), pb.aftBegin, pb.end );
    return out;
}

// Touching pairs give one instant; the results cannot touch each other, as the operands are
// normal, so nothing is merged.
Line Intersection( Line const& a, Line const& b ) {
    Line out;
    if ( a.empty() || b.empty() || HullsApart( a, b ) ) {
        return out;
    }
    Parts const pa = SplitAgainstHull( a, b );
    Parts const pb = SplitAgainstHull( b, a );
    Iterator q = pa.foreEnd;
    Iterator p = pb.foreEnd;
    while ( p != pb.aftBegin && q != pa.aftBegin ) {
        if ( p->end >= q->start && q->end >= p->start ) {
            out.push_back( { std::max( p->start, q->start ), std::min( p->end, q->end ) } );
        }
        if ( p->end >= q->end ) {
            ++q;
        } else {
            ++p;
        }
    }
    return out;
}

}  // namespace

TimeLine::const_iterator TimeLine::lower_bound( AbsoluteTime t ) const {
    return std::partition_point( intervals.begin(), intervals.end(),
                                 [&]( Interval<AbsoluteTime> const& i ) { return i.end < t; } );
}

TimeLine::const_iterator TimeLine::upper_bound( AbsoluteTime t ) const {
    return std::partition_point( intervals.begin(), intervals.end(),
                                 [&]( Interval<AbsoluteTime> const& i ) { return i.start <= t; } );
}

Range<TimeLine::const_iterator> TimeLine::OverlappingRange( AbsoluteTime t ) const {
    const_iterator const found = lower_bound( t );
    if ( found != intervals.end() && found->start <= t ) {
        return Range<const_iterator>( found, found + 1 );
    }
    return Range<const_iterator>( found, found );
}

Range<TimeLine::const_iterator> TimeLine::OverlappingRange(
    Interval<AbsoluteTime> const& i ) const {
    const_iterator const first = lower_bound( i.start );
    const_iterator const last =
        std::partition_point( first, intervals.end(),
                              [&]( Interval<AbsoluteTime> const& x ) { return x.start <= i.end; } );
    return Range<const_iterator>( first, last );
}

bool TimeLine::Contains( AbsoluteTime t ) const {
    const_iterator const found = lower_bound( t );
    return found != intervals.end() && t >= found->start;
}

bool TimeLine::Contains( Interval<AbsoluteTime> const& i ) const {
    const_iterator const found = lower_bound( i.start );
    return found != intervals.end() && found->start <= i.start && found->end >= i.end;
}

bool TimeLine::Intersects( Interval<AbsoluteTime> const& i ) const {
    const_iterator const found = lower_bound( i.start );
    return found != intervals.end() && found->start <= i.end;
}

bool TimeLine::Contains( TimeLine const& other ) const {
    if ( other.intervals.empty() ) {
        return true;
    }
    if ( intervals.empty() || other.intervals.back().end > intervals.back().end ||
         other.intervals.front().start < intervals.front().start ) {
        return false;
    }
    const_iterator p = intervals.begin();
    for ( Interval<AbsoluteTime> const& q : other.intervals ) {
        while ( p != intervals.end() && q.start > p->end ) {
            ++p;
        }
        if ( p == intervals.end() || !( p->start <= q.start && q.end <= p->end ) ) {
            return false;
        }
    }
    return true;
}

bool TimeLine::Intersects( TimeLine const& other ) const {
    if ( intervals.empty() || other.intervals.empty() ||
         HullsApart( intervals, other.intervals ) ) {
        return false;
    }
    const_iterator p = lower_bound( other.intervals.front().start );
    const_iterator q = other.lower_bound( intervals.front().start );
    while ( p != intervals.end() && q != other.intervals.end() ) {
        if ( q->start > p->end ) {
            ++p;
        } else if ( p->start > q->end ) {
            ++q;
        } else {
            return true;
        }
    }
    return false;
}

void TimeLine::Normalize() {
    // Such an interval is the empty set; a NaN bound would also break the sort's ordering.
    std::erase_if( intervals,
                   []( Interval<AbsoluteTime> const& i ) { return !( i.start <= i.end ); } );
    std::sort( intervals.begin(), intervals.end() );
    std::size_t runs = 0;
    for ( Interval<AbsoluteTime> const& i : intervals ) {
        if ( runs > 0 && i.start <= intervals[runs - 1].end ) {
            intervals[runs - 1].end = std::max( intervals[runs - 1].end, i.end );
        } else {
            intervals[runs++] = i;
        }
    }
    intervals.resize( runs );
}

TimeLine TimeLine::operator~() const {
    TimeLine gaps;
    // Zero-length intervals leave no gap of their own: the closure fills them.
    auto const positive = []( Interval<AbsoluteTime> const& i ) { return i.start < i.end; };
    const_iterator p = std::find_if( intervals.begin(), intervals.end(), positive );
    if ( p == intervals.end() ) {
        gaps.intervals.push_back( { MINUS_INFINITY, PLUS_INFINITY } );
        return gaps;
    }
    if ( p->start != MINUS_INFINITY ) {
        gaps.intervals.push_back( { MINUS_INFINITY, p->start } );
    }
    for ( ;; ) {
        const_iterator const next = std::find_if( p + 1, intervals.end(), positive );
        if ( next == intervals.end() ) {
            break;
        }
        gaps.intervals.push_back( { p->end, next->start } );
        p = next;
    }
    if ( p->end != PLUS_INFINITY ) {
        gaps.intervals.push_back( { p->end, PLUS_INFINITY } );
    }
    return gaps;
}

TimeLine& TimeLine::operator|=( TimeLine const& other ) {
    if ( intervals.empty() || other.intervals.empty() ||
         other.intervals.front().start > intervals.back().end ) {
        intervals.insert( intervals.end(), other.intervals.begin(), other.intervals.end() );
        return *this;
    }
    return *this = *this | other;
}

TimeLine& TimeLine::operator&=( TimeLine const& other ) {
    if ( intervals.empty() || other.intervals.empty() ||
         HullsApart( intervals, other.intervals ) ) {
        intervals.clear();
        return *this;
    }
    return *this = *this & other;
}

TimeLine& TimeLine::operator-=( TimeLine const& other ) {
    if ( intervals.empty() || other.intervals.empty() ||
         HullsApart( intervals, other.intervals ) ) {
        return *this;
    }
    return *this = *this - other;
}

TimeLine& TimeLine::operator^=( TimeLine const& other ) {
    if ( intervals.empty() || other.intervals.empty() ||
         other.intervals.front().start > intervals.back().end ) {
        intervals.insert( intervals.end(), other.intervals.begin(), other.intervals.end() );
        return *this;
    }
    return *this = *this ^ other;
}

TimeLine& TimeLine::operator|=( Interval<AbsoluteTime> const& i ) {
    if ( intervals.empty() || i.start > intervals.back().end ) {
        intervals.push_back( i );
        return *this;
    }
    Interval<AbsoluteTime>& last = intervals.back();
    if ( last.start <= i.start ) {
        last.end = std::max( last.end, i.end );
        return *this;
    }
    return *this = *this | TimeLine( i );
}

TimeLine& TimeLine::operator&=( Interval<AbsoluteTime> const& i ) {
    if ( intervals.empty() || intervals.front().start >= i.start ) {
        intervals.erase( upper_bound( i.end ), intervals.end() );
        if ( !intervals.empty() && intervals.back().end > i.end ) {
            intervals.back().end = i.end;
        }
        return *this;
    }
    return *this = *this & TimeLine( i );
}

TimeLine& TimeLine::operator-=( Interval<AbsoluteTime> const& i ) {
    if ( intervals.empty() || i.end >= intervals.back().end ) {
        intervals.erase( std::partition_point(
                             intervals.begin(), intervals.end(),
                             [&]( Interval<AbsoluteTime> const& x ) { return x.start < i.start; } ),
                         intervals.end() );
        if ( !intervals.empty() && intervals.back().end > i.start ) {
            intervals.back().end = i.start;
        }
        return *this;
    }
    return *this = *this - TimeLine( i );
}

TimeLine& TimeLine::operator^=( Interval<AbsoluteTime> const& i ) {
    if ( intervals.empty() || i.start > intervals.back().end ) {
        intervals.push_back( i );
        return *this;
    }
    Interval<AbsoluteTime>& last = intervals.back();
    // Two equal instants cancel each other, so they are left to the full operation.
    if ( i.start == last.end && ( last.start < last.end || i.start < i.end ) ) {
        last = { std::min( last.start, i.start ), std::max( last.end, i.end ) };
        return *this;
    }
    return *this = *this ^ TimeLine( i );
}

TimeLine operator|( TimeLine const& a, TimeLine const& b ) {
    return TimeLine( Union( a.intervals, b.intervals ) );
}

TimeLine operator&( TimeLine const& a, TimeLine const& b ) {
    return TimeLine( Intersection( a.intervals, b.intervals ) );
}

TimeLine operator-( TimeLine const& a, TimeLine const& b ) {
    return TimeLine( Difference( a.intervals, b.intervals ) );
}

TimeLine operator^( TimeLine const& a, TimeLine const& b ) {
    return TimeLine(
        Union( Difference( a.intervals, b.intervals ), Difference( b.intervals, a.intervals ) ) );
}

TimeLine operator|( TimeLine const& a, Interval<AbsoluteTime> const& b ) {
    return a | TimeLine( b );
}

TimeLine operator&( TimeLine const& a, Interval<AbsoluteTime> const& b ) {
    return a & TimeLine( b );
}

TimeLine operator-( TimeLine const& a, Interval<AbsoluteTime> const& b ) {
    return a - TimeLine( b );
}

TimeLine operator^( TimeLine const& a, Interval<AbsoluteTime> const& b ) {
    return a ^ TimeLine( b );
}

TimeLine operator|( Interval<AbsoluteTime> const& a, TimeLine const& b ) {
    return TimeLine( a ) | b;
}

TimeLine operator&( Interval<AbsoluteTime> const& a, TimeLine const& b ) {
    return TimeLine( a ) & b;
}

TimeLine operator-( Interval<AbsoluteTime> const& a, TimeLine const& b ) {
    return TimeLine( a ) - b;
}

TimeLine operator^( Interval<AbsoluteTime> const& a, TimeLine const& b ) {
    return TimeLine( a ) ^ b;
}

TimeLine CompressedIntersection( TimeLine const& a, TimeLine const& b ) {
    TimeLine result;
    Iterator p = a.intervals.begin();
    Iterator q = b.intervals.begin();
    Iterator const aEnd = a.intervals.end();
    Iterator const bEnd = b.intervals.end();
    while ( p != aEnd && q != bEnd ) {
        if ( q->end < p->start ) {
            ++q;
            continue;
        }
        if ( p->end < q->start ) {
            ++p;
            continue;
        }
        Interval<AbsoluteTime> span = *p;
        for ( ;; ) {
            if ( span.end >= q->end ) {
                AbsoluteTime const spanEnd = span.end;
                q = std::partition_point( q + 1, bEnd, [&]( Interval<AbsoluteTime> const& i ) {
                    return i.end <= spanEnd;
                } );
                if ( q == bEnd ) {
                    result |= span;
                    return result;
                }
            } else {
                ++p;
                if ( p == aEnd || q->start < p->start ) {
                    result |= span;
                    break;
                }
                span.end = p->end;
            }
        }
    }
    return result;
}

std::ostream& operator<<( std::ostream& stream, TimeLine const& line ) {
    // The text keeps 15 digits of a time: intervals whose bounds meet there would read back as
    // one, so they are written as they read back, and the text reads back to what it says.
    TimeLine written;
    for ( Interval<AbsoluteTime> const& i : line.intervals ) {
        std::stringstream text;
        text << i;
        Interval<AbsoluteTime> readBack = i;
        text >> readBack;
        written |= readBack;
    }
    stream << written.intervals.size() << "\n";
    for ( Interval<AbsoluteTime> const& i : written.intervals ) {
        stream << i << ' ';
    }
    return stream;
}

std::istream& operator>>( std::istream& stream, TimeLine& line ) {
    unsigned long count = 0;
    stream >> count;
    TimeLine read;
    // Stops at the first failure, so a huge count in a damaged file ends at once.
    for ( unsigned long i = 0; i < count && !stream.fail(); ++i ) {
        Interval<AbsoluteTime> interval;
        stream >> interval;
        stream.get();
        if ( !stream.fail() ) {
            read |= interval;
        }
    }
    if ( !stream.fail() ) {
        line = std::move( read );
    }
    return stream;
}

void WriteFormatted( OutStream& out, OneLineContainer const&, TimeLine const& line ) {
    AbsoluteTimeFormat const format{ TimeDifference( 1 ) };
    WriteFormattedUIntMax( out, UnsignedDecimal{ 20 }, line.intervals.size() );
    out.WriteLiteral( "{" );
    for ( Interval<AbsoluteTime> const& i : line.intervals ) {
        out.WriteLiteral( "(" );
        WriteFormatted( out, format, i.start );
        out.WriteLiteral( "..." );
        WriteFormatted( out, format, i.end );
        out.WriteLiteral( ")" );
    }
    out.WriteLiteral( "}" );
}

OutStream& operator<<( OutStream& out, TimeLine const& line ) {
    WriteFormatted( out, OneLineContainer(), line );
    return out;
}

void ReadFormatted( InStream& in, OneLineContainer const&, TimeLine& line ) {
    // The count is not trusted for allocation: a damaged count fails at the first missing "(".
    std::uint64_t const count = ReadFormattedUIntMax( in, UnsignedDecimal{ 20 },
                                                      std::numeric_limits<std::uint64_t>::max() );
    in.MatchLiteral( "{" );
    TimeLine read;
    for ( std::uint64_t n = 0; n < count; ++n ) {
        Interval<AbsoluteTime> interval;
        in >> interval;
        read |= interval;
    }
    in.MatchLiteral( "}" );
    line = std::move( read );
}

InStream& operator>>( InStream& in, TimeLine& line ) {
    ReadFormatted( in, OneLineContainer(), line );
    return in;
}

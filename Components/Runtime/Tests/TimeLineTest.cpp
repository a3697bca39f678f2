// TimeLineTest.cpp - time line searches, set algebra, normalisation and plain stream forms.

#include "Runtime/TimeLine.h"

#include <limits>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "Foundation/LogStream.h"
#include "TestSupport/CapturedLog.h"

namespace {

using I = Interval<AbsoluteTime>;

double const INF = std::numeric_limits<double>::infinity();

I Iv( double start, double end ) {
    return I{ AbsoluteTime( start ), AbsoluteTime( end ) };
}

TimeLine Line( std::initializer_list<std::pair<double, double>> bounds ) {
    TimeLine line;
    for ( auto const& [start, end] : bounds ) {
        line.intervals.push_back( Iv( start, end ) );
    }
    return line;
}

std::string Show( TimeLine const& line ) {
    std::string text;
    for ( I const& i : line.intervals ) {
        std::ostringstream stream;
        stream << "[" << i.start.Seconds() << "," << i.end.Seconds() << "]";
        text += stream.str();
    }
    return text.empty() ? "empty" : text;
}

TEST( TimeLineTest, SetOperationsAtTheBoundaries ) {
    struct {
        TimeLine a, b;
        char const *unite, *intersect, *subtract, *exclusive;
    } const cases[] = {
        { Line( { { 0, 5 } } ), Line( { { 5, 10 } } ), "[0,10]", "[5,5]", "[0,5]", "[0,10]" },
        { Line( { { 0, 5 } } ), Line( { { 6, 10 } } ), "[0,5][6,10]", "empty", "[0,5]",
          "[0,5][6,10]" },
        { Line( { { 0, 10 } } ), Line( { { 0, 10 } } ), "[0,10]", "[0,10]", "empty", "empty" },
        { Line( { { 0, 10 } } ), Line( { { 5, 5 } } ), "[0,10]", "[5,5]", "[0,10]", "[0,10]" },
        { Line( { { 5, 5 } } ), Line( { { 0, 10 } } ), "[0,10]", "[5,5]", "empty", "[0,10]" },
        { Line( { { 0, 10 } } ), Line( { { 3, 5 } } ), "[0,10]", "[3,5]", "[0,3][5,10]",
          "[0,3][5,10]" },
        { Line( { { 0, 10 } } ), Line( { { 0, 3 } } ), "[0,10]", "[0,3]", "[3,10]", "[3,10]" },
        { Line( { { 0, 2 }, { 4, 6 } } ), Line( { { 3, 3 } } ), "[0,2][3,3][4,6]", "empty",
          "[0,2][4,6]", "[0,2][3,3][4,6]" },
        { Line( { { 0, 2 }, { 4, 6 }, { 8, 10 } } ), Line( { { 2, 4 }, { 6, 8 } } ), "[0,10]",
          "[2,2][4,4][6,6][8,8]", "[0,2][4,6][8,10]", "[0,10]" },
        { Line( { { -INF, 0 } } ), Line( { { -5, INF } } ), "[-inf,inf]", "[-5,0]", "[-inf,-5]",
          "[-inf,-5][0,inf]" },
        { Line( {} ), Line( { { 1, 2 } } ), "[1,2]", "empty", "empty", "[1,2]" },
        { Line( { { 1, 2 } } ), Line( {} ), "[1,2]", "empty", "[1,2]", "[1,2]" },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( Show( c.a ) + " with " + Show( c.b ) );
        EXPECT_EQ( c.unite, Show( c.a | c.b ) );
        EXPECT_EQ( c.intersect, Show( c.a & c.b ) );
        EXPECT_EQ( c.subtract, Show( c.a - c.b ) );
        EXPECT_EQ( c.exclusive, Show( c.a ^ c.b ) );
        // The compound forms give the same, shortcut or not.
        TimeLine line = c.a;
        EXPECT_EQ( c.unite, Show( line |= c.b ) );
        line = c.a;
        EXPECT_EQ( c.intersect, Show( line &= c.b ) );
        line = c.a;
        EXPECT_EQ( c.subtract, Show( line -= c.b ) );
        line = c.a;
        EXPECT_EQ( c.exclusive, Show( line ^= c.b ) );
    }
}

TEST( TimeLineTest, CompoundFormsWithAnIntervalAtTheTail ) {
    TimeLine line = Line( { { 0, 10 } } );
    EXPECT_EQ( "[0,0]", Show( line &= Iv( -1, 0 ) ) );
    line = Line( { { 0, 10 } } );
    EXPECT_EQ( "[0,10]", Show( line -= Iv( 10, 12 ) ) );
    line = Line( { { 0, 10 } } );
    EXPECT_EQ( "[0,12]", Show( line ^= Iv( 10, 12 ) ) );
    // The same instant twice cancels out; the tail shortcut must not keep it.
    line = Line( { { 0, 2 }, { 5, 5 } } );
    EXPECT_EQ( "[0,2]", Show( line ^= Iv( 5, 5 ) ) );
    line = Line( { { 5, 5 } } );
    EXPECT_EQ( "[5,8]", Show( line ^= Iv( 5, 8 ) ) );
    line = Line( { { 0, 2 }, { 5, 5 } } );
    EXPECT_EQ( "[0,2]", Show( line -= Iv( 5, 7 ) ) );
    line = Line( { { 0, 2 }, { 4, 6 } } );
    EXPECT_EQ( "[0,2][4,5]", Show( line &= Iv( -1, 5 ) ) );
    line = Line( { { 0, 2 } } );
    EXPECT_EQ( "[0,2][3,4]", Show( line |= Iv( 3, 4 ) ) );
    EXPECT_EQ( "[0,2][3,6]", Show( line |= Iv( 4, 6 ) ) );
    EXPECT_EQ( "[-1,6]", Show( line |= Iv( -1, 3 ) ) );
    // An interval operand on either side acts as a one-interval line.
    EXPECT_EQ( "[0,1][3,4]", Show( Iv( 0, 4 ) - Line( { { 1, 3 } } ) ) );
    EXPECT_EQ( "[1,3]", Show( Line( { { 1, 3 } } ) & Iv( 0, 4 ) ) );
    EXPECT_EQ( "[0,4]", Show( Iv( 0, 1 ) | Line( { { 1, 4 } } ) ) );
    EXPECT_EQ( "[0,1][3,4]", Show( Line( { { 1, 3 } } ) ^ Iv( 0, 4 ) ) );
}

TEST( TimeLineTest, ComplementHoldsTheGapsWithTheirBounds ) {
    struct {
        TimeLine line;
        char const* expected;
    } const cases[] = {
        { Line( {} ), "[-inf,inf]" },
        { Line( { { 0, 10 } } ), "[-inf,0][10,inf]" },
        { Line( { { -INF, 5 } } ), "[5,inf]" },
        { Line( { { 3, 3 } } ), "[-inf,inf]" },
        { Line( { { -INF, INF } } ), "empty" },
        { Line( { { 0, 1 }, { 2, 2 }, { 3, 4 }, { 5, INF } } ), "[-inf,0][1,3][4,5]" },
        { Line( { { 1, 1 }, { 2, 3 } } ), "[-inf,2][3,inf]" },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( Show( c.line ) );
        EXPECT_EQ( c.expected, Show( ~c.line ) );
    }
}

TEST( TimeLineTest, NormalizeSortsAndMergesAndDropsEmptyIntervals ) {
    struct {
        TimeLine line;
        char const* expected;
    } const cases[] = {
        { Line( { { 5, 6 }, { 0, 2 }, { 1, 3 } } ), "[0,3][5,6]" },
        { Line( { { 0, 1 }, { 1, 2 } } ), "[0,2]" },
        { Line( { { 4, 4 }, { 4, 4 } } ), "[4,4]" },
        { Line( { { 2, 2 }, { 0, 2 }, { 9, 9 } } ), "[0,2][9,9]" },
        { Line( { { 0, 10 }, { 2, 3 }, { 4, 12 } } ), "[0,12]" },
        // A reversed interval or a NaN bound holds no instant.
        { Line( { { 3, 1 }, { 5, 6 }, { std::nan( "" ), 7 } } ), "[5,6]" },
        { Line( {} ), "empty" },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( Show( c.line ) );
        TimeLine line = c.line;
        line.Normalize();
        EXPECT_EQ( c.expected, Show( line ) );
    }
}

TEST( TimeLineTest, SearchesAreClosedAndCountTouching ) {
    TimeLine const line = Line( { { 0, 1 }, { 2, 3 }, { 4, 5 }, { 6, 7 } } );
    Range<TimeLine::const_iterator> const range = line.OverlappingRange( Iv( 2.5, 4 ) );
    EXPECT_EQ( line.intervals.begin() + 1, range.begin() );
    EXPECT_EQ( line.intervals.begin() + 3, range.end() );
    EXPECT_TRUE( line.OverlappingRange( Iv( 1.2, 1.8 ) ).empty() );
    EXPECT_EQ( line.intervals.begin() + 1, line.OverlappingRange( Iv( 1.2, 1.8 ) ).begin() );
    EXPECT_EQ( 4u, line.OverlappingRange( Iv( -INF, INF ) ).size() );

    EXPECT_EQ( line.intervals.begin() + 1, line.OverlappingRange( AbsoluteTime( 3 ) ).begin() );
    EXPECT_EQ( 1u, line.OverlappingRange( AbsoluteTime( 3 ) ).size() );
    EXPECT_TRUE( line.OverlappingRange( AbsoluteTime( 3.5 ) ).empty() );
    EXPECT_EQ( line.intervals.begin() + 2, line.OverlappingRange( AbsoluteTime( 3.5 ) ).begin() );
    EXPECT_EQ( line.intervals.end(), line.lower_bound( AbsoluteTime( 7.5 ) ) );
    EXPECT_EQ( line.intervals.begin() + 2, line.upper_bound( AbsoluteTime( 2 ) ) );

    EXPECT_TRUE( line.Contains( AbsoluteTime( 2 ) ) );
    EXPECT_TRUE( line.Contains( AbsoluteTime( 3 ) ) );
    EXPECT_FALSE( line.Contains( AbsoluteTime( 3.5 ) ) );
    EXPECT_TRUE( line.Contains( Iv( 4, 5 ) ) );
    EXPECT_FALSE( line.Contains( Iv( 4, 6 ) ) );
    EXPECT_TRUE( line.Intersects( Iv( 3, 3.5 ) ) );
    EXPECT_FALSE( line.Intersects( Iv( 3.2, 3.5 ) ) );

    EXPECT_FALSE( Line( { { 10, 20 } } ).Contains( Line( { { 1, 2 }, { 12, 13 } } ) ) );
    EXPECT_TRUE( Line( { { 0, 5 }, { 10, 20 } } ).Contains( Line( { { 5, 5 } } ) ) );
    EXPECT_FALSE( Line( { { 0, 5 }, { 10, 20 } } ).Contains( Line( { { 1, 2 }, { 6, 7 } } ) ) );
    EXPECT_TRUE( Line( {} ).Contains( Line( {} ) ) );
    EXPECT_FALSE( Line( {} ).Contains( Line( { { 1, 1 } } ) ) );
    EXPECT_FALSE( Line( {} ).Intersects( Line( {} ) ) );
    EXPECT_TRUE( line.Intersects( Line( { { 3, 3 }, { 9, 9 } } ) ) );
}

TEST( TimeLineTest, CompressedIntersectionSpansTheGapsBetweenMeetings ) {
    TimeLine const a = Line( { { 0, 1 }, { 2, 3 }, { 4, 5 }, { 6, 7 } } );

    struct {
        TimeLine a, b;
        char const* expected;
    } const cases[] = {
        { a, Line( { { 0.5, 0.6 }, { 6.5, 6.6 } } ), "[0,7]" },
        { a, Line( { { 0.5, 2.5 } } ), "[0,1][2,3]" },
        { a, Line( { { 0.5, 0.6 }, { 1.5, 1.6 } } ), "[0,1]" },
        { Line( { { 0, 10 } } ), Line( { { 1, 2 }, { 3, 4 }, { 5, 6 } } ), "[0,10]" },
        { a, Line( { { 8, 9 } } ), "empty" },
        { a, Line( {} ), "empty" },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( Show( c.a ) + " with " + Show( c.b ) );
        EXPECT_EQ( c.expected, Show( CompressedIntersection( c.a, c.b ) ) );
    }
}

// A closed set with integer bounds in [0, N] as a grid: index 2k is the instant k, index 2k + 1
// the open stretch between k and k + 1. Every operation is then a bit operation and a closure.
constexpr int N = 12;
using Grid = std::vector<bool>;

Grid ToGrid( TimeLine const& line ) {
    Grid grid( 2 * N + 1 );
    for ( I const& i : line.intervals ) {
        for ( int k = 2 * static_cast<int>( i.start.Seconds() );
              k <= 2 * static_cast<int>( i.end.Seconds() ); ++k ) {
            grid[k] = true;
        }
    }
    return grid;
}

Grid Closure( Grid const& grid ) {
    Grid closed = grid;
    for ( int k = 0; k < 2 * N + 1; k += 2 ) {
        closed[k] = grid[k] || ( k > 0 && grid[k - 1] ) || ( k < 2 * N && grid[k + 1] );
    }
    return closed;
}

Grid Combine( Grid const& a, Grid const& b, bool ( *op )( bool, bool ) ) {
    Grid result( a.size() );
    for ( std::size_t k = 0; k < a.size(); ++k ) {
        result[k] = op( a[k], b[k] );
    }
    return result;
}

TimeLine FromGrid( Grid const& grid, bool infiniteEdges = false ) {
    TimeLine line;
    for ( int k = 0; k < 2 * N + 1; ) {
        if ( !grid[k] ) {
            ++k;
            continue;
        }
        int last = k;
        while ( last + 1 < 2 * N + 1 && grid[last + 1] ) {
            ++last;
        }
        double start = k / 2;
        double end = last / 2;
        if ( infiniteEdges ) {
            start = k == 0 ? -INF : start;
            end = last == 2 * N ? INF : end;
        }
        line.intervals.push_back( Iv( start, end ) );
        k = last + 1;
    }
    return line;
}

TimeLine RandomLine( std::mt19937& random, int low, int high ) {
    std::uniform_int_distribution<int> bound( low, high );
    std::uniform_int_distribution<int> count( 0, 5 );
    TimeLine line;
    for ( int n = count( random ); n > 0; --n ) {
        int const s = bound( random );
        int const e = std::min( high, s + bound( random ) % 3 );
        line.intervals.push_back( Iv( s, e ) );
    }
    TimeLine const raw = line;
    line.Normalize();
    EXPECT_EQ( Show( FromGrid( ToGrid( raw ) ) ), Show( line ) ) << Show( raw );
    return line;
}

TEST( TimeLineTest, AgreesWithAGridModelOnRandomLines ) {
    std::mt19937 random( 20170525 );
    auto const orOp = []( bool x, bool y ) { return x || y; };
    auto const andOp = []( bool x, bool y ) { return x && y; };
    auto const minusOp = []( bool x, bool y ) { return x && !y; };
    for ( int round = 0; round < 3000; ++round ) {
        TimeLine const a = RandomLine( random, 1, N - 1 );
        TimeLine const b = RandomLine( random, 1, N - 1 );
        SCOPED_TRACE( Show( a ) + " with " + Show( b ) );
        Grid const ga = ToGrid( a );
        Grid const gb = ToGrid( b );
        TimeLine const unite = FromGrid( Combine( ga, gb, orOp ) );
        TimeLine const intersect = FromGrid( Combine( ga, gb, andOp ) );
        TimeLine const subtract = FromGrid( Closure( Combine( ga, gb, minusOp ) ) );
        TimeLine const exclusive = FromGrid( Combine(
            Closure( Combine( ga, gb, minusOp ) ), Closure( Combine( gb, ga, minusOp ) ), orOp ) );
        ASSERT_EQ( Show( unite ), Show( a | b ) );
        ASSERT_EQ( Show( intersect ), Show( a & b ) );
        ASSERT_EQ( Show( subtract ), Show( a - b ) );
        ASSERT_EQ( Show( exclusive ), Show( a ^ b ) );
        TimeLine line = a;
        ASSERT_EQ( Show( unite ), Show( line |= b ) );
        line = a;
        ASSERT_EQ( Show( intersect ), Show( line &= b ) );
        line = a;
        ASSERT_EQ( Show( subtract ), Show( line -= b ) );
        line = a;
        ASSERT_EQ( Show( exclusive ), Show( line ^= b ) );
        if ( b.intervals.size() == 1 ) {
            I const i = b.intervals.front();
            line = a;
            ASSERT_EQ( Show( unite ), Show( line |= i ) );
            line = a;
            ASSERT_EQ( Show( intersect ), Show( line &= i ) );
            line = a;
            ASSERT_EQ( Show( subtract ), Show( line -= i ) );
            line = a;
            ASSERT_EQ( Show( exclusive ), Show( line ^= i ) );
        }

        Grid const everything( 2 * N + 1, true );
        ASSERT_EQ( Show( FromGrid( Closure( Combine( everything, ga, minusOp ) ), true ) ),
                   Show( ~a ) );

        bool const subset = Combine( gb, ga, minusOp ) == Grid( 2 * N + 1 );
        ASSERT_EQ( subset, a.Contains( b ) );
        ASSERT_EQ( !intersect.intervals.empty(), a.Intersects( b ) );
        for ( int k = 0; k < 2 * N + 1; ++k ) {
            ASSERT_EQ( static_cast<bool>( ga[k] ), a.Contains( AbsoluteTime( k / 2.0 ) ) ) << k;
        }
        if ( b.intervals.size() == 1 ) {
            ASSERT_EQ( subset, a.Contains( b.intervals.front() ) );
            ASSERT_EQ( !intersect.intervals.empty(), a.Intersects( b.intervals.front() ) );
        }
    }
}

TEST( TimeLineTest, PlainStreamFormRoundTrips ) {
    TimeLine const line = Line( { { -1.5, 0 }, { 3, 3 }, { 5.25, 1e9 } } );
    std::ostringstream out;
    out << line;
    EXPECT_EQ( "3\n-1.5 0 3 3 5.25 1000000000 ", out.str() );
    TimeLine read = Line( { { 7, 8 } } );
    std::istringstream in( out.str() );
    in >> read;
    EXPECT_FALSE( in.fail() );
    EXPECT_EQ( line, read );

    std::istringstream empty( "0\n" );
    empty >> read;
    EXPECT_TRUE( read.intervals.empty() );

    // Fifteen significant digits.
    std::ostringstream precise;
    precise << Iv( 536457600.123456, 1 );
    EXPECT_EQ( "536457600.123456 1", precise.str() );

    Interval<TimeDifference> duration{ TimeDifference( 0.5 ), TimeDifference( 90 ) };
    std::ostringstream durationOut;
    durationOut << duration;
    EXPECT_EQ( "0.5 90", durationOut.str() );
    Interval<TimeDifference> durationIn{};
    std::istringstream durationStream( durationOut.str() );
    durationStream >> durationIn;
    EXPECT_EQ( TimeDifference( 0.5 ), durationIn.start );
    EXPECT_EQ( TimeDifference( 90 ), durationIn.end );
}

TEST( TimeLineTest, AFailedPlainReadLeavesTheLineUnchanged ) {
    for ( char const* text : { "2\n1 2 ", "2\n1 2 3 x ", "x", "", "18446744073709551615\n1 2 " } ) {
        SCOPED_TRACE( text );
        TimeLine line = Line( { { 7, 8 } } );
        std::istringstream in( text );
        in >> line;
        EXPECT_TRUE( in.fail() );
        EXPECT_EQ( "[7,8]", Show( line ) );
    }
    Interval<AbsoluteTime> interval = Iv( 7, 8 );
    std::istringstream half( "1 x" );
    half >> interval;
    EXPECT_TRUE( half.fail() );
    EXPECT_EQ( Iv( 7, 8 ), interval );
}

TEST( TimeLineTest, LogFormWritesBothBoundsAsTimes ) {
    CapturedLog log;
    KORVEL_LOG( 10, Iv( 0, 3600 ) );
    std::ostringstream start;
    start << AbsoluteTime( 0 ) << " " << AbsoluteTime( 3600 );
    EXPECT_EQ( start.str(), log.AllText() );
}

}  // namespace

// ObservationsTest.cpp - linking, gaps, discarding and cleaning of observation histories, and the
// per-node collection of them.

#include "Client/Questions/Observations.h"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Client/Questions/ObservationHistoryCollection.h"
#include "TestSupport/AssertionMatchers.h"
#include "TestSupport/CapturedLog.h"

namespace {

using I = Interval<AbsoluteTime>;

AbsoluteTime T( double seconds ) {
    return AbsoluteTime( seconds );
}

I Span( double a, double b ) {
    return I{ T( a ), T( b ) };
}

TimeLine Line( std::vector<I> intervals ) {
    return TimeLine( std::move( intervals ) );
}

ObservationLongevity const MONTH{
    { TimeDifference( 2592000 ), TimeDifference( 2678400 ) },
    { std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max() } };

// An instant observation at t valid for ±w with the given value hashes.
Observation At( double t, double w, std::vector<std::uint32_t> const& values = { 1 } ) {
    Observation o{ Span( t, t ), Span( t - w, t + w ), {} };
    for ( std::uint32_t v : values ) {
        o.values.push_back( { v, 1.0 } );
    }
    return o;
}

ObservedValueSet Strings( std::vector<std::uint32_t> const& hashes ) {
    ObservedValueSet strings;
    for ( std::uint32_t h : hashes ) {
        strings.insert( ObservedValue{ HashedString( h, "v" + std::to_string( h ) ), {} } );
    }
    return strings;
}

void Insert( ObservationHistory& h, Observation o, ObservationLongevity const& l = MONTH ) {
    h.InsertBySwapping( o, l, Strings( { 1, 2, 3, 5, 6 } ) );
}

TEST( ObservationsTest, NormalizeMergesAdjacentRunsAndDropsZeroes ) {
    struct Case {
        ObservationValues in;
        ObservationValues out;
    } const cases[] = {
        { { { 5, 1 }, { 5, 1 } }, { { 5, 2 } } },
        { { { 5, 1 }, { 6, 1 }, { 5, 1 } }, { { 5, 1 }, { 6, 1 }, { 5, 1 } } },
        { { { 5, 1 }, { 5, -1 } }, {} },
        { { { 7, 0 }, { 8, 0.5 } }, { { 8, 0.5 } } },
    };

    for ( Case const& c : cases ) {
        ObservationValues values = c.in;
        Normalize( values );
        EXPECT_EQ( c.out, values );
    }
}

TEST( ObservationsTest, LinkedNeighboursShareTheirSpan ) {
    ObservationHistory h;
    Insert( h, At( 100, 150, { 1 } ) );
    Insert( h, At( 200, 150, { 2 } ) );
    Insert( h, At( 300, 150, { 3 } ) );
    EXPECT_EQ( Line( { Span( 100, 300 ) } ), h.keyObservationTimes );
    EXPECT_EQ( Line( { Span( 100, 300 ) } ), h.anyValuePresence );
    EXPECT_EQ( Line( { Span( 100, 200 ) } ), ValuePresence( h, 1 ) );
    EXPECT_EQ( Line( { Span( 100, 300 ) } ), ValuePresence( h, 2 ) );
    EXPECT_EQ( Line( { Span( 200, 300 ) } ), ValuePresence( h, 3 ) );
    EXPECT_EQ( "v2", FindObservedValue( h, 2 )->value.String() );
    EXPECT_EQ( nullptr, FindObservedValue( h, 4 ) );
    EXPECT_EQ( h.valuePresence.end(), upper_bound( h.valuePresence, 0xFFFFFFFF ) );
}

TEST( ObservationsTest, GapsAreLoggedAsTheyAreMadeAndFilled ) {
    CapturedLog log;
    ObservationHistory h;
    Insert( h, At( 100, 150 ) );
    EXPECT_EQ( "An in-order observation created a validity gap.  Number of intervals = 0\n",
               log.AllText() );
    EXPECT_EQ( 90u, log.Statements().at( 0 ).level );
    log.Clear();
    Insert( h, At( 400, 150 ) );
    EXPECT_EQ( "An in-order observation created a validity gap.  Number of intervals = 1\n",
               log.AllText() );
    EXPECT_EQ( Line( { Span( 100, 100 ), Span( 400, 400 ) } ), h.keyObservationTimes );
    log.Clear();
    Insert( h, At( 350, 150 ) );
    EXPECT_EQ(
        "An out-of-order observation shortened a validity gap at the end.  Number of intervals = "
        "2\n",
        log.AllText() );
    EXPECT_EQ( 80u, log.Statements().at( 0 ).level );
    EXPECT_EQ( Line( { Span( 100, 100 ), Span( 350, 400 ) } ), h.keyObservationTimes );

    struct Case {
        std::vector<Observation> first;
        Observation inserted;
        char const* text;
    } const cases[] = {
        { { At( 100, 150 ), At( 300, 150 ) },
          At( 200, 150 ),
          "An out-of-order observation filled in a validity gap." },
        { { At( 100, 150 ), At( 400, 150 ) },
          At( 150, 150 ),
          "An out-of-order observation shortened a validity gap at the start." },
        { { At( 100, 10 ), At( 400, 10 ) },
          At( 250, 10 ),
          "An out-of-order observation split a valitity gap." },
    };

    for ( Case const& c : cases ) {
        ObservationHistory other;
        for ( Observation const& o : c.first ) {
            Insert( other, o );
        }
        log.Clear();
        Insert( other, c.inserted );
        EXPECT_EQ( std::string( c.text ) + "  Number of intervals = 2\n", log.AllText() );
    }
}

TEST( ObservationsTest, OutOfOrderInsertionKeepsTheLongevity ) {
    ObservationHistory h;
    ObservationLongevity other = MONTH;
    other.age.start = TimeDifference( 5 );
    Insert( h, At( 200, 150 ), MONTH );
    Insert( h, At( 100, 150 ), other );
    EXPECT_EQ( MONTH, h.longevity );
    Insert( h, At( 300, 150 ), other );
    EXPECT_EQ( other, h.longevity );
}

TEST( ObservationsTest, OldObservationsAreDiscardedOnInsertion ) {
    ObservationHistory h;
    Insert( h, At( 100, 150 ) );
    Insert( h, At( 1000, 150 ) );
    ASSERT_EQ( 1u, h.observations.size() );
    EXPECT_EQ( Span( 1000, 1000 ), h.observations[0].observed );
    EXPECT_EQ( Line( { Span( 1000, 1000 ) } ), h.keyObservationTimes );
    EXPECT_EQ( Line( { Span( 1000, 1000 ) } ), ValuePresence( h, 1 ) );

    // A wide validity keeps everything back to its start.
    ObservationHistory wide;
    Insert( wide, At( 100, 3600 ) );
    Insert( wide, At( 3000, 3600 ) );
    EXPECT_EQ( 2u, wide.observations.size() );
}

TEST( ObservationsTest, ObservationsWithoutValuesOnlyMarkKeyTimes ) {
    ObservationHistory h;
    Insert( h, At( 100, 150, {} ) );
    EXPECT_EQ( Line( { Span( 100, 100 ) } ), h.keyObservationTimes );
    EXPECT_TRUE( h.anyValuePresence.intervals.empty() );
    EXPECT_TRUE( h.valuePresence.empty() );
}

TEST( ObservationsTest, AValueWithoutItsTextFailsTheCheck ) {
    CapturedLog log;
    ObservationHistory h;
    Observation o = At( 100, 150, { 77 } );
    EXPECT_ASSERTION_FAILURE( h.InsertBySwapping( o, MONTH, Strings( { 1 } ) ),
                              "foundString != strings.end()" );
}

TEST( ObservationsTest, InsertionSwapsAndKeepsTimeOrder ) {
    ObservationLine line;
    Observation late = At( 300, 10 );
    Observation early = At( 100, 10, { 5, 5 } );
    line.InsertBySwapping( late );
    EXPECT_TRUE( late.values.empty() ) << "the caller's observation is left empty";
    line.InsertBySwapping( early );
    ASSERT_EQ( 2u, line.size() );
    EXPECT_EQ( T( 100 ), line[0].observed.start );
    EXPECT_EQ( ( ObservationValues{ { 5, 2.0 } } ), line[0].values );

    line.Insert( At( 200, 10 ) );
    EXPECT_EQ( 1u, ( line & Span( 150, 250 ) ).size() );
    EXPECT_EQ( 2u, ( line - Span( 150, 250 ) ).size() );
    EXPECT_EQ( 3u, ( line & Span( 100, 300 ) ).size() ) << "closed at both ends";
}

TEST( ObservationsTest, LineNormalizeSortsAndCutsOverlaps ) {
    ObservationLine line;
    line.Insert( Observation{ Span( 100, 250 ), Span( 0, 400 ), { { 5, 1 }, { 5, 1 } } } );
    line.Insert( Observation{ Span( 200, 300 ), Span( 0, 400 ), {} } );
    line.Normalize();
    ASSERT_EQ( 2u, line.size() );
    EXPECT_EQ( Span( 100, 200 ), line[0].observed ) << "the end is cut at the next start";
    EXPECT_EQ( Span( 200, 300 ), line[1].observed );
    EXPECT_EQ( ( ObservationValues{ { 5, 2.0 } } ), line[0].values );
}

TEST( ObservationsTest, CurrentAndClosestObservations ) {
    ObservationLine line;
    EXPECT_EQ( nullptr, ClosestObservation( line, T( 1 ) ) );
    line.Insert( At( 100, 60 ) );
    line.Insert( At( 200, 60 ) );
    EXPECT_EQ( T( 200 ), ClosestObservation( line, T( 150 ) )->observed.start ) << "halfway";
    EXPECT_EQ( T( 100 ), ClosestObservation( line, T( 149 ) )->observed.start );
    EXPECT_EQ( T( 100 ), ClosestObservation( line, T( 50 ) )->observed.start );
    EXPECT_EQ( nullptr, ClosestObservation( line, T( 30 ) ) ) << "outside the validity";
    EXPECT_EQ( T( 200 ), ClosestObservation( line, T( 250 ) )->observed.start );
    EXPECT_EQ( T( 200 ), CurrentObservation( line, T( 260 ) )->observed.start );
    EXPECT_EQ( nullptr, CurrentObservation( line, T( 261 ) ) );
    EXPECT_EQ( nullptr, CurrentObservation( line, T( 199 ) ) );
}

TEST( ObservationsTest, CleaningWhenDueByAgeOrByCount ) {
    ObservationLongevity shortLived{ { TimeDifference( 1000 ), TimeDifference( 1100 ) }, { 1, 2 } };
    ObservationHistory h;
    Insert( h, At( 100, 5, { 1 } ), shortLived );
    Insert( h, At( 130, 5, { 2 } ), shortLived );
    EXPECT_EQ( Span( 1100, 1200 ), h.NextCleaning() );
    ObservationHistory const before = h;
    h.Clean( T( 1099 ) );
    EXPECT_EQ( before, h ) << "not yet due";

    Insert( h, At( 160, 5, { 3 } ), shortLived );
    // Three values over the upper count of 2: only the most recently seen one is kept.
    EXPECT_EQ( T( 130 ) + TimeDifference( 1 ), h.CleaningCutoffTime( T( 200 ) ) );
    h.Clean( T( 200 ) );
    EXPECT_EQ( 1u, h.valuePresence.size() );
    EXPECT_EQ( 3u, h.valuePresence.begin()->first.GetHash() );

    h.Clean( T( 5000 ) );
    EXPECT_TRUE( h.observations.empty() );
    EXPECT_TRUE( h.valuePresence.empty() );
    EXPECT_EQ( shortLived, h.longevity );
    EXPECT_EQ( NeverCleaned(), h.NextCleaning() );
}

ObservationReport Report( std::uint32_t sensor,
                          std::string const& name,
                          std::vector<Observation> observations,
                          std::vector<std::uint32_t> const& strings = { 1, 2, 3 } ) {
    ObservationReport report( 1, HashedString( sensor, name ), MONTH, false );
    report.observations = std::move( observations );
    report.strings = Strings( strings );
    return report;
}

TEST( ObservationsTest, CollectionFilesReportsByItsFirstName ) {
    ObservationHistoryCollection c;
    EXPECT_EQ( NeverCleaned(), c.NextCleaning() );
    EXPECT_TRUE( KeyObservationTimes( c, 7 ).intervals.empty() );
    EXPECT_EQ( nullptr, MostRecentObservation( c, 7 ) );
    c.Clean( T( 1e12 ) );

    ObservationReport a = Report( 7, "A", { At( 100, 150, { 1 } ) } );
    ObservationReport b = Report( 7, "B", { At( 200, 150, { 2 } ) } );
    c.InsertBySwapping( a );
    c.InsertBySwapping( b );
    EXPECT_TRUE( b.observations.empty() );
    ASSERT_EQ( 1u, c.Histories().size() );
    EXPECT_EQ( "A", c.Histories().begin()->first.String() );
    // Every string of a report is an event, observed or not.
    EXPECT_EQ( ( std::vector<EventID>{ { 7, 1 }, { 7, 2 }, { 7, 3 } } ), c.Events().items() );
    EXPECT_EQ( Span( 100 + 2592000, 100 + 2678400 ), c.NextCleaning() );

    EXPECT_EQ( Line( { Span( 100, 200 ) } ), ValuePresence( c, EventID{ 7, 0 } ) );
    EXPECT_EQ( Line( { Span( 100, 200 ) } ), ValuePresence( c, EventID{ 7, 1 } ) );
    EXPECT_TRUE( ValuePresence( c, EventID{ 7, 3 } ).intervals.empty() );
    EXPECT_EQ( "v2", FindObservedValue( c, EventID{ 7, 2 } )->value.String() );
    EXPECT_EQ( T( 200 ), CurrentObservation( c, 7, T( 210 ) )->observed.start );
    EXPECT_EQ( T( 100 ), ClosestObservation( c, 7, T( 120 ) )->observed.start );
}

TEST( ObservationsTest, MostRecentlyObservedNeedsARecentPositiveEntry ) {
    ObservationHistoryCollection c;
    ObservationReport r = Report( 7, "s", { At( 100, 150, { 1 } ) } );
    r.observations[0].values.push_back( { 2, -1.0 } );
    c.InsertBySwapping( r );
    TimeDifference const maxAge( 60 );

    struct Case {
        EventID event;
        double now;
        bool expected;
    } const cases[] = {
        { { 7, 1 }, 100, true }, { { 7, 1 }, 160, true },  { { 7, 1 }, 161, false },
        { { 7, 1 }, 99, false }, { { 7, 2 }, 100, false }, { { 8, 1 }, 100, false },
    };

    for ( Case const& c2 : cases ) {
        EXPECT_EQ( c2.expected, IsMostRecentlyObserved( c, c2.event, T( c2.now ), maxAge ) )
            << c2.event.whatHash << "/" << c2.event.valueHash << " at " << c2.now;
    }
}

TEST( ObservationsTest, CollectionCleaningDropsEmptiedHistoriesAndTheirEvents ) {
    ObservationHistoryCollection c;
    ObservationReport old = Report( 7, "old", { At( 100, 150, { 1 } ) } );
    ObservationReport recent = Report( 8, "recent", { At( 2592000, 150, { 2 } ) }, { 2 } );
    c.InsertBySwapping( old );
    c.InsertBySwapping( recent );
    ObservationHistoryCollection const before = c;
    c.Clean( c.NextCleaning().start - TimeDifference( 1 ) );
    EXPECT_EQ( before, c );

    // The cut-off is closed: a history exactly age.lower old keeps its last instant.
    c.Clean( c.NextCleaning().start );
    EXPECT_NE( nullptr, FindHistory( c, 7 ) );
    c.Clean( c.NextCleaning().start + TimeDifference( 1 ) );
    EXPECT_EQ( nullptr, FindHistory( c, 7 ) );
    EXPECT_TRUE( KeyObservationTimes( c, 7 ).intervals.empty() );
    EXPECT_EQ( ( std::vector<EventID>{ { 8, 2 } } ), c.Events().items() );
    EXPECT_EQ( Span( 2592000 + 2592000, 2592000 + 2678400 ), c.NextCleaning() );

    ObservationHistories taken;
    taken[HashedString( 9, "nine" )];
    c.swap( taken );
    EXPECT_EQ( 1u, taken.size() ) << "the old histories are handed back";
    EXPECT_TRUE( c.Events().empty() );
    c.clear();
    EXPECT_EQ( NeverCleaned(), c.NextCleaning() );
}

}  // namespace

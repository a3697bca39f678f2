// DownloadChunkRequestSchedulerTest.cpp - batches, back-off, outstanding limits and directions of
// wanted chunks on simulated times.

#include "Download/DownloadChunkRequestScheduler.h"

#include <limits>

#include <gtest/gtest.h>

#include "Runtime/Pseudorandomizer.h"

namespace {

using IDs = std::vector<DownloadChunkID>;
double const kInfinity = std::numeric_limits<double>::infinity();
TimeDifference const kPeriod( 60 );
Interval<TimeDifference> const kBounds{ TimeDifference( 60 ), TimeDifference( 15360 ) };

DownloadChunkID ID( unsigned n ) {
    std::uint8_t const bytes[] = { std::uint8_t( n >> 8 ), std::uint8_t( n ) };
    return DownloadChunkID( Range<std::uint8_t const*>( bytes, bytes + 2 ) );
}

AbsoluteTime At( double seconds ) {
    return AbsoluteTime( seconds );
}

class SchedulerTest : public ::testing::Test {
protected:
    SchedulerTest() { m_random.Reset( 1 ); }

    IDs Forward( double now, std::uint64_t maxBatch = 100 ) {
        return m_scheduler.GetChunksToAskForwardFor( maxBatch, 100, At( now ), kPeriod, kBounds );
    }

    IDs Backward( double now ) {
        return m_scheduler.GetChunksToAskBackwardFor( 100, 100, At( now ), kPeriod, kBounds );
    }

    WantedChunk const& Find( DownloadChunkID const& id ) {
        auto const forward = m_scheduler.Forward().find( id );
        return forward != m_scheduler.Forward().end() ? *forward
                                                      : *m_scheduler.Backward().find( id );
    }

    Pseudorandomizer m_random;
    DownloadChunkRequestScheduler m_scheduler;
};

}  // namespace

TEST_F( SchedulerTest, BatchesWithinTheOutstandingLimit ) {
    DownloadChunkRequestScheduler empty;
    EXPECT_TRUE( empty.GetChunksToAskForwardFor( 100, 100, At( 0 ), kPeriod, kBounds ).empty() );
    EXPECT_EQ( empty.NextForwardAskingTime( 1, 100 ).Seconds(), kInfinity );
    EXPECT_EQ( empty.NextBackwardAskingTime( 1, 100 ).Seconds(), kInfinity );

    for ( unsigned i = 0; i < 150; ++i ) {
        m_scheduler.AddWantedChunk( ID( i ), 0, m_random );
    }
    // Due at once: the time of a sequence that was never set.
    EXPECT_EQ( m_scheduler.NextForwardAskingTime( 1, 100 ).Seconds(), -kInfinity );

    IDs const first = Forward( 1000 );
    ASSERT_EQ( first.size(), 100u );
    // In the order of the keys, which for equal times, depths and priorities is the tie-break.
    for ( std::size_t i = 1; i < first.size(); ++i ) {
        EXPECT_LT( Find( first[i - 1] ).tieBreak, Find( first[i] ).tieBreak );
    }
    EXPECT_TRUE( Forward( 1000 ).empty() );  // 100 outstanding
    EXPECT_EQ( m_scheduler.NextForwardAskingTime( 1, 100 ).Seconds(), 1060 );

    // At 1060: the 50 never asked first, then 50 of the first 100.
    IDs const second = Forward( 1060 );
    ASSERT_EQ( second.size(), 100u );
    std::set<DownloadChunkID> const firstSet( first.begin(), first.end() );
    for ( std::size_t i = 0; i < 100; ++i ) {
        EXPECT_EQ( firstSet.count( second[i] ), i < 50 ? 0u : 1u ) << i;
    }
}

TEST_F( SchedulerTest, BatchSizeAndAskingTimeFromCounts ) {
    WantedChunkEventSequence events;
    for ( unsigned i = 0; i < 30; ++i ) {
        WantedChunk chunk = FirstWantedChunk( ID( i ), 0, 1, m_random );
        events.Add( NextWantedChunk( chunk, At( 100 + i ), kPeriod, kBounds ) );
    }
    events.SetTime( At( 200 ) );  // the 30 asks became due again, and are no longer outstanding
    EXPECT_EQ( events.OutstandingCount(), 0u );
    for ( unsigned i = 0; i < 30; ++i ) {
        events.Remove( NextWantedChunk( FirstWantedChunk( ID( i ), 0, 1, m_random ), At( 100 + i ),
                                        kPeriod, kBounds ) );
    }
    EXPECT_EQ( events.ReadyCount(), 0u );

    // 30 outstanding until 260 ... 289, and 100 ready.
    for ( unsigned i = 0; i < 30; ++i ) {
        WantedChunk chunk = FirstWantedChunk( ID( i ), 0, 1, m_random );
        chunk.outstandingUntil = At( 260 + i );
        events.Add( chunk );
    }
    for ( unsigned i = 30; i < 100; ++i ) {
        events.Add( FirstWantedChunk( ID( i ), 0, 1, m_random ) );
    }
    EXPECT_EQ( events.ReadyCount(), 100u );
    EXPECT_EQ( events.OutstandingCount(), 30u );
    EXPECT_EQ( events.CurrentBatchSize( 100, 100 ), 70u );
    EXPECT_EQ( events.NextAskingTime( 100, 100 ), At( 289 ) );
    EXPECT_EQ( events.NextAskingTime( 1, 100 ), At( 200 ) );
    EXPECT_EQ( events.CurrentBatchSize( 100, 30 ), 0u );
    EXPECT_EQ( events.NextAskingTime( 100, 20 ).Seconds(), kInfinity );
}

TEST_F( SchedulerTest, WaitsGrowToTheirCap ) {
    m_scheduler.AddWantedChunk( ID( 1 ), 0, m_random );
    double now = 0;
    std::vector<double> waits;
    for ( int ask = 0; ask < 40; ++ask ) {
        ASSERT_EQ( Forward( now ), IDs{ ID( 1 ) } );
        double const next = m_scheduler.NextForwardAskingTime( 100, 100 ).Seconds();
        waits.push_back( Find( ID( 1 ) ).timeout.Seconds() );
        EXPECT_EQ( next, now + waits.back() );
        EXPECT_EQ( Find( ID( 1 ) ).outstandingUntil, At( now + 60 ) );
        EXPECT_EQ( Find( ID( 1 ) ).worstAskedTime, At( 0 ) );
        now = next;
    }
    EXPECT_DOUBLE_EQ( waits[0], 60 );
    EXPECT_DOUBLE_EQ( waits[1], 72 );
    EXPECT_DOUBLE_EQ( waits[2], 86.4 );
    for ( std::size_t i = 1; i < waits.size(); ++i ) {
        EXPECT_LE( waits[i], 15360 );
        EXPECT_GE( waits[i], waits[i - 1] );
    }
    EXPECT_EQ( waits.back(), 15360 );
}

TEST_F( SchedulerTest, OrderAmongChunksDueTogether ) {
    m_scheduler.AddWantedChunk( ID( 1 ), 0, m_random );
    m_scheduler.AddWantedChunk( ID( 2 ), 0, m_random );
    m_scheduler.AddWantedChunk( ID( 3 ), 2, m_random );
    m_scheduler.MarkRequested( ID( 2 ), { false, false, true } );
    EXPECT_EQ( Forward( 0 ), ( IDs{ ID( 3 ), ID( 2 ), ID( 1 ) } ) );
}

TEST_F( SchedulerTest, RequestsOfPeersMoveAndRaiseChunks ) {
    m_scheduler.AddWantedChunk( ID( 1 ), 0, m_random );
    Pseudorandomizer expected;
    expected.Reset( 1 );
    expected.GetWord();
    // A second addition keeps the first state and draws nothing.
    std::uint32_t const tieBreak = Find( ID( 1 ) ).tieBreak;
    m_scheduler.AddWantedChunk( ID( 1 ), 3, m_random );
    EXPECT_EQ( Find( ID( 1 ) ).depth, 0u );
    EXPECT_EQ( Find( ID( 1 ) ).tieBreak, tieBreak );
    EXPECT_EQ( m_random.GetWord(), expected.GetWord() );

    using History = DownloadChunkRequestHistory;
    EXPECT_EQ( m_scheduler.GetRequestHistoryOfChunk( ID( 1 ) ), ( History{ false, true, false } ) );
    EXPECT_EQ( m_scheduler.GetRequestHistoryOfChunk( ID( 9 ) ), ( History{ true, false, true } ) );

    ASSERT_EQ( Forward( 10 ).size(), 1u );
    m_scheduler.MarkRequested( ID( 1 ), { true, false, false } );
    EXPECT_EQ( m_scheduler.Forward().size(), 0u );
    EXPECT_EQ( m_scheduler.Forward().Events().OutstandingCount(), 0u );
    WantedChunk const moved = Find( ID( 1 ) );
    EXPECT_EQ( moved.nextAskingTime.Seconds(), -kInfinity );
    EXPECT_EQ( moved.timeout, TimeDifference( 0 ) );
    EXPECT_EQ( moved.priority, 1u );
    EXPECT_EQ( moved.worstAskedTime, At( 10 ) );
    EXPECT_EQ( m_scheduler.GetRequestHistoryOfChunk( ID( 1 ) ), ( History{ true, true, false } ) );
    EXPECT_EQ( Backward( 10 ), IDs{ ID( 1 ) } );

    // Reverse again: nothing changes; forward: priority 0 where it is.
    m_scheduler.MarkRequested( ID( 1 ), { true, false, false } );
    EXPECT_EQ( Find( ID( 1 ) ).nextAskingTime, At( 70 ) );
    m_scheduler.MarkRequested( ID( 1 ), { false, false, true } );
    EXPECT_EQ( Find( ID( 1 ) ).priority, 0u );
    EXPECT_EQ( m_scheduler.GetRequestHistoryOfChunk( ID( 1 ) ), ( History{ true, true, true } ) );
    m_scheduler.MarkRequested( ID( 9 ), { true, false, true } );
    EXPECT_FALSE( m_scheduler.IsWanted( ID( 9 ) ) );

    // Removing restores the counts: the outstanding ask no longer counts.
    EXPECT_EQ( m_scheduler.Backward().Events().OutstandingCount(), 1u );
    m_scheduler.RemoveWantedChunk( ID( 1 ) );
    m_scheduler.RemoveWantedChunk( ID( 1 ) );
    EXPECT_FALSE( m_scheduler.IsWanted( ID( 1 ) ) );
    EXPECT_EQ( m_scheduler.Backward().Events().OutstandingCount(), 0u );
    EXPECT_EQ( m_scheduler.NextBackwardAskingTime( 1, 100 ).Seconds(), kInfinity );
}

TEST_F( SchedulerTest, WorstWantedChunks ) {
    for ( unsigned i = 0; i < 4; ++i ) {
        m_scheduler.AddWantedChunk( ID( i ), 0, m_random );
    }
    IDs const atTen = Forward( 10, 2 );
    Forward( 20, 2 );
    // Nothing backward: nothing, whatever is forward.
    EXPECT_TRUE( m_scheduler.GetWorstWantedChunks( 10, 10, At( 100 ), At( 30 ) ).empty() );

    m_scheduler.AddWantedChunk( ID( 9 ), 0, m_random );
    m_scheduler.MarkRequested( ID( 9 ), { true, false, false } );
    Backward( 5 );
    // The backward chunk, first asked at 5, is the worst; taking it leaves nothing before the
    // backward cursor, which ends the walk.
    EXPECT_EQ( m_scheduler.GetWorstWantedChunks( 10, 10, At( 15 ), At( 30 ) ), IDs{ ID( 9 ) } );
    EXPECT_EQ( Find( ID( 9 ) ).worstAskedTime, At( 30 ) );
    // Now the forward side is walked from its last element: the two asked at 20 are not before
    // the threshold, the two asked at 10 are, and come latest first.
    EXPECT_EQ( m_scheduler.GetWorstWantedChunks( 10, 10, At( 15 ), At( 40 ) ),
               ( IDs{ atTen[1], atTen[0] } ) );
    EXPECT_EQ( Find( atTen[0] ).worstAskedTime, At( 40 ) );
    EXPECT_TRUE( m_scheduler.GetWorstWantedChunks( 10, 10, At( 15 ), At( 50 ) ).empty() );
    EXPECT_TRUE( m_scheduler.GetWorstWantedChunks( 10, 0, At( 1000 ), At( 50 ) ).empty() );
    EXPECT_EQ( m_scheduler.GetWorstWantedChunks( 1, 10, At( 1000 ), At( 50 ) ).size(), 1u );
}

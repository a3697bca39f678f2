// Tests of the seen-ID lists, statistics IDs and action retry states.

#include "Client/Questions/SeenIDs.h"

#include <gtest/gtest.h>

namespace {

using IDs = std::vector<std::uint32_t>;

TEST( SeenIDsTest, HighestSeenCompactsTheLeadingRun ) {
    SeenIDList list;
    for ( std::uint32_t id : { 5, 6, 7, 9, 10 } ) {
        list.Add( id );
    }
    EXPECT_EQ( 7u, list.GetHighest() );
    EXPECT_EQ( ( IDs{ 7, 9, 10 } ), list.IDs().items() );
    list.Add( 8 );
    EXPECT_EQ( 10u, list.GetHighest() );
    EXPECT_EQ( ( IDs{ 10 } ), list.IDs().items() );
    EXPECT_FALSE( list.Has( 9 ) );

    SeenIDList empty;
    EXPECT_EQ( 0u, empty.GetHighest() );
}

TEST( SeenIDsTest, ServerFloor ) {
    SeenIDList list;
    list.Add( 2 );
    list.Add( 9 );
    list.SetHighest( 5 );
    list.Add( 3 );
    EXPECT_FALSE( list.Has( 3 ) );
    EXPECT_FALSE( list.Has( 2 ) );
    EXPECT_TRUE( list.Has( 4 ) );
    EXPECT_TRUE( list.Has( 9 ) );
    EXPECT_EQ( 4u, list.GetHighest() );

    // 0 changes nothing, not even the floor.
    SeenIDList untouched;
    untouched.Add( 1 );
    untouched.SetHighest( 0 );
    EXPECT_EQ( 0u, untouched.Floor() );
    EXPECT_EQ( ( IDs{ 1 } ), untouched.IDs().items() );
}

TEST( SeenIDsTest, OutOfOrderIDsAreFound ) {
    SeenIDList list;
    list.Add( 9 );
    list.Add( 4 );
    EXPECT_EQ( ( IDs{ 4, 9 } ), list.IDs().items() );
    EXPECT_EQ( 2u, list.IDs().sorted_count() );
    EXPECT_TRUE( list.Has( 4 ) );
    EXPECT_TRUE( list.Has( 9 ) );
    EXPECT_FALSE( list.Has( 5 ) );
}

// Copies add nothing, and late IDs take their places in the sorted part.
TEST( SeenIDsTest, LateAndRepeatedIDs ) {
    SeenIDList list;
    for ( std::uint32_t id = 100; id < 200; ++id ) {
        list.Add( id );
        list.Add( id );
        list.Add( id - 60 );
    }
    EXPECT_EQ( list.IDs().size(), list.IDs().sorted_count() );
    for ( std::uint32_t id = 40; id < 200; ++id ) {
        EXPECT_TRUE( list.Has( id ) ) << id;
    }
    EXPECT_FALSE( list.Has( 39 ) );
    EXPECT_EQ( 160u, list.IDs().size() );
    EXPECT_EQ( 199u, list.GetHighest() );
}

TEST( SeenIDsTest, StatisticsIDs ) {
    SeenStatsIDs ids;
    EXPECT_EQ( 0u, ids.GetHighest() );
    for ( std::uint32_t id : { 3, 4, 5, 8 } ) {
        ids.Add( id );
    }
    EXPECT_EQ( 5u, ids.GetHighest() );
    ids.SetServerLowest( 5 );
    EXPECT_EQ( ( std::set<std::uint32_t>{ 4, 5, 8 } ), ids.IDs() );
    ids.SetServerLowest( 0 );
    EXPECT_EQ( ( std::set<std::uint32_t>{ 4, 5, 8 } ), ids.IDs() );
}

TEST( SeenIDsTest, ActionRetries ) {
    ActionRetryStates actions;
    std::vector<std::uint32_t> waits;
    for ( int i = 0; i < 13; ++i ) {
        waits.push_back( actions.GetRetrySeconds( 1 ) );
    }
    EXPECT_EQ( ( IDs{ 5, 10, 20, 40, 80, 160, 320, 640, 1280, 2560, 3600, 3600, 3600 } ), waits );
    EXPECT_FALSE( actions.IsDone( 1 ) );
    actions.MarkDone( 2 );
    EXPECT_TRUE( actions.IsDone( 2 ) );
    EXPECT_EQ( 60u, actions.GetRetrySeconds( 2 ) );
    EXPECT_EQ( 60u, actions.GetRetrySeconds( 2 ) );
    EXPECT_EQ( AbsoluteTime( 7 ), actions.GetNextTime( 3, AbsoluteTime( 7 ) ) );
    actions.SetNextTime( 3, AbsoluteTime( 9 ) );
    EXPECT_EQ( AbsoluteTime( 9 ), actions.GetNextTime( 3, AbsoluteTime( 7 ) ) );
    EXPECT_TRUE( AllAsArray( {} ).empty() );
}

}  // namespace

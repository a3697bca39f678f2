// InsertOnlyHashIndexTest.cpp - the lock-free index of the string store: growing, repointing,
// key 0, and readers searching while a writer inserts.

#include "Server/Strings/InsertOnlyHashIndex.h"

#include <atomic>
#include <vector>

#include <gtest/gtest.h>

#include "Runtime/Posix/ThreadModel.h"

TEST( InsertOnlyHashIndexTest, KeysSurviveGrowthAndCanBeRepointed ) {
    std::vector<int> values( 1000 );
    InsertOnlyHashIndex<int> index;
    EXPECT_EQ( index.Find( 0 ), nullptr );
    for ( std::uint32_t key = 0; key < 1000; ++key ) {
        index.Insert( key * 7919, &values[key] );
    }
    EXPECT_EQ( index.Size(), 1000u );
    for ( std::uint32_t key = 0; key < 1000; ++key ) {
        ASSERT_EQ( index.Find( key * 7919 ), &values[key] ) << key;
    }
    EXPECT_EQ( index.Find( 1 ), nullptr );
    EXPECT_EQ( index.Find( 0xFFFFFFFF ), nullptr );
    index.Insert( 0, &values[5] );
    EXPECT_EQ( index.Find( 0 ), &values[5] );
    EXPECT_EQ( index.Size(), 1000u );
    index.Clear();
    EXPECT_EQ( index.Find( 7919 ), nullptr );
}

TEST( InsertOnlyHashIndexTest, ReadersFindEveryKeyInsertedBeforeTheyLookedWhileTablesGrow ) {
    constexpr std::uint32_t Count = 200000;
    std::vector<std::uint32_t> values( Count );
    InsertOnlyHashIndex<std::uint32_t> index;
    std::atomic<std::uint32_t> inserted{ 0 };
    std::atomic<bool> wrong{ false };
    Posix::ThreadModel threads;
    std::vector<Owned<Thread*, DisposeByDeleting>> readers;
    for ( int r = 0; r < 3; ++r ) {
        readers.push_back( threads.NewThread( [&] {
            while ( inserted.load() < Count ) {
                std::uint32_t const known = inserted.load();
                for ( std::uint32_t key = known > 64 ? known - 64 : 0; key < known; ++key ) {
                    if ( index.Find( key ) != &values[key] ) {
                        wrong = true;
                    }
                }
            }
        } ) );
    }
    for ( std::uint32_t key = 0; key < Count; ++key ) {
        index.Insert( key, &values[key] );
        inserted.store( key + 1 );
    }
    readers.clear();
    EXPECT_FALSE( wrong.load() );
}

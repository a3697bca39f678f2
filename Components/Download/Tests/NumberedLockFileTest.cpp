// NumberedLockFileTest.cpp - slot claims, stale takeover, refresh and release across processes.

#include "Download/NumberedLockFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "TestSupport/CapturedLog.h"
#include "TestSupport/Eventually.h"

namespace fs = boost::filesystem;

class NumberedLockFileTest : public ::testing::Test {
protected:
    NumberedLockFileTest()
        : m_folder( fs::temp_directory_path() / fs::unique_path( "locks-%%%%-%%%%-%%%%" ) ) {
        fs::create_directories( m_folder );
    }

    ~NumberedLockFileTest() override { fs::remove_all( m_folder ); }

    fs::path Slot( int i ) const { return m_folder / ( "cd" + std::to_string( i ) + ".lock" ); }

    void WriteAged( fs::path const& file, long secondsAgo ) {
        std::ofstream( file.string() ).close();
        fs::last_write_time( file, std::time( nullptr ) - secondsAgo );
    }

    long Age( fs::path const& file ) const {
        return static_cast<long>( std::time( nullptr ) - fs::last_write_time( file ) );
    }

    fs::path m_folder;
};

TEST_F( NumberedLockFileTest, ClaimsLowestFreeSlotAndReleasesIt ) {
    WriteAged( Slot( 0 ), 10 );
    WriteAged( Slot( 1 ), 10 );
    {
        NumberedLockFile lock( m_folder, "cd", 3 );
        ASSERT_TRUE( lock.Acquire() );
        EXPECT_EQ( Slot( 2 ), lock.ClaimedPath() );
        EXPECT_TRUE( fs::exists( Slot( 2 ) ) );
        EXPECT_GE( Age( Slot( 0 ) ), 9 );  // the busy slots were left alone
    }
    EXPECT_FALSE( fs::exists( Slot( 2 ) ) );
    EXPECT_TRUE( fs::exists( Slot( 0 ) ) );
    { NumberedLockFile neverClaimed( m_folder, "cd", 3 ); }
    EXPECT_TRUE( fs::exists( Slot( 0 ) ) && fs::exists( Slot( 1 ) ) );
}

TEST_F( NumberedLockFileTest, AllSlotsBusyOrNoneGivesFalse ) {
    WriteAged( Slot( 0 ), 10 );
    WriteAged( Slot( 1 ), 100 );
    NumberedLockFile full( m_folder, "cd", 2 );
    EXPECT_FALSE( full.Acquire() );
    EXPECT_GE( Age( Slot( 1 ) ), 99 );
    NumberedLockFile none( m_folder, "other", 0 );
    EXPECT_FALSE( none.Acquire() );
    EXPECT_EQ( 2, std::distance( fs::directory_iterator( m_folder ), fs::directory_iterator() ) );
}

TEST_F( NumberedLockFileTest, StaleSlotIsTakenOver ) {
    WriteAged( Slot( 0 ), 300 );
    CapturedLog log;
    NumberedLockFile lock( m_folder, "cd", 1 );
    ASSERT_TRUE( lock.Acquire() );
    EXPECT_EQ( Slot( 0 ), lock.ClaimedPath() );
    EXPECT_LT( Age( Slot( 0 ) ), 5 );
    EXPECT_TRUE( log.Contains( "Deleting old lock file, time difference for modified: " ) );
}

// A holder working past the stale age keeps its file fresh, so nobody takes the slot over.
TEST_F( NumberedLockFileTest, LongHolderKeepsItsSlot ) {
    NumberedLockFile holder( m_folder, "cd", 1, std::chrono::milliseconds( 20 ) );
    ASSERT_TRUE( holder.Acquire() );
    fs::last_write_time( Slot( 0 ), std::time( nullptr ) - 300 );
    EXPECT_TRUE( Eventually( [&] { return Age( Slot( 0 ) ) < 5; } ) );
    NumberedLockFile newcomer( m_folder, "cd", 1 );
    EXPECT_FALSE( newcomer.Acquire() );
}

// A holder whose file was taken over leaves the newcomer's lock in place when it ends.
TEST_F( NumberedLockFileTest, ReleaseSparesANewcomersLock ) {
    auto holder = std::make_unique<NumberedLockFile>( m_folder, "cd", 1 );
    ASSERT_TRUE( holder->Acquire() );
    fs::remove( Slot( 0 ) );
    NumberedLockFile newcomer( m_folder, "cd", 1 );
    ASSERT_TRUE( newcomer.Acquire() );
    holder.reset();
    EXPECT_TRUE( fs::exists( Slot( 0 ) ) );
}

// Processes racing for one slot never hold it together: each holder creates a marker exclusively.
TEST_F( NumberedLockFileTest, ProcessesNeverShareASlot ) {
    fs::path const marker = m_folder / "holder";
    std::vector<pid_t> children;
    for ( int c = 0; c < 4; ++c ) {
        pid_t const pid = ::fork();
        ASSERT_NE( -1, pid );
        if ( pid == 0 ) {
            for ( int round = 0; round < 300; ++round ) {
                NumberedLockFile lock( m_folder, "cd", 1 );
                if ( !lock.Acquire() ) {
                    continue;
                }
                int const fd = ::open( marker.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600 );
                if ( fd < 0 ) {
                    ::_exit( 2 );
                }
                ::close( fd );
                ::usleep( 200 );
                ::unlink( marker.c_str() );
            }
            ::_exit( 0 );
        }
        children.push_back( pid );
    }
    for ( pid_t pid : children ) {
        int status = 0;
        ASSERT_EQ( pid, ::waitpid( pid, &status, 0 ) );
        EXPECT_TRUE( WIFEXITED( status ) );
        EXPECT_EQ( 0, WEXITSTATUS( status ) ) << "two holders at once";
    }
    EXPECT_FALSE( fs::exists( Slot( 0 ) ) );
}

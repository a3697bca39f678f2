// FileBufferCacheTest.cpp - the cache of open files on real files in a temporary folder.

#include "Download/FileBufferCache.h"

#include <fstream>
#include <functional>
#include <ios>
#include <limits>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "Runtime/SimulatedClock.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = boost::filesystem;

class FileBufferCacheTest : public ::testing::Test {
protected:
    FileBufferCacheTest()
        : m_folder( fs::temp_directory_path() / fs::unique_path( "fbc-%%%%-%%%%" ) ),
          m_clock( AbsoluteTime( 1000 ) ),
          m_cache( m_clock ) {
        fs::create_directories( m_folder );
    }

    ~FileBufferCacheTest() override { fs::remove_all( m_folder ); }

    fs::path File( std::string const& name, std::size_t size ) {
        fs::path const path = m_folder / name;
        std::ofstream( path.string(), std::ios::binary ) << std::string( size, 'x' );
        return path;
    }

    Bytes Read( fs::path const& path, std::uint64_t offset, std::size_t size, bool readWrite ) {
        Bytes out( size );
        m_cache.ReadFileSegment( AllAsArray( out ), path, offset, readWrite );
        return out;
    }

    void Write( fs::path const& path,
                std::string const& data,
                std::uint64_t offset,
                bool truncate ) {
        m_cache.WriteFileSegment( AsOctets( data ), path, offset, truncate );
    }

    fs::path m_folder;
    SimulatedClock m_clock;
    StreamFileBufferCache m_cache;
};

}  // namespace

TEST_F( FileBufferCacheTest, OpensOnceAndReopensOnlyForMissingModesOrTruncation ) {
    fs::path const a = File( "a", 10 );
    EXPECT_EQ( Read( a, 2, 3, false ), Bytes( 3, 'x' ) );
    EXPECT_EQ( Read( a, 0, 10, false ), Bytes( 10, 'x' ) );
    EXPECT_EQ( m_cache.OpenCountForTesting(), 1u );
    Write( a, "ab", 4, false );  // read-only file asked for writing: reopened read-write
    EXPECT_EQ( m_cache.OpenCountForTesting(), 2u );
    EXPECT_EQ( Read( a, 3, 4, false ), ( Bytes{ 'x', 'a', 'b', 'x' } ) );  // reused
    EXPECT_EQ( m_cache.OpenCountForTesting(), 2u );
    Write( a, "z", 0, true );  // truncation always reopens
    EXPECT_EQ( m_cache.OpenCountForTesting(), 3u );
    m_cache.Close( a );
    EXPECT_EQ( fs::file_size( a ), 1u );

    fs::path const b = File( "b", 4 );
    Read( b, 0, 1, true );
    Write( b, "q", 4, false );  // read-write read: the write reuses it and extends the file
    EXPECT_EQ( m_cache.OpenCountForTesting(), 4u );
    EXPECT_EQ( Read( b, 3, 2, false ), ( Bytes{ 'x', 'q' } ) );
}

TEST_F( FileBufferCacheTest, FailuresReleaseTheFile ) {
    fs::path const a = File( "a", 1000 );
    EXPECT_THROW( Read( a, 950, 100, false ), std::ios_base::failure );
    EXPECT_EQ( m_cache.EntryCountForTesting(), 1u );  // still open, and not busy:
    EXPECT_EQ( Read( a, 900, 100, false ), Bytes( 100, 'x' ) );
    EXPECT_EQ( m_cache.OpenCountForTesting(), 1u );

    EXPECT_THROW( Read( m_folder / "missing", 0, 1, false ), std::ios_base::failure );
    EXPECT_THROW( Write( m_folder / "missing", "a", 0, false ), std::ios_base::failure );
    EXPECT_EQ( m_cache.EntryCountForTesting(), 1u );
    Write( m_folder / "new", "abc", 0, true );  // truncation creates
    EXPECT_EQ( Read( m_folder / "new", 0, 3, false ), ( Bytes{ 'a', 'b', 'c' } ) );
}

// A clock that runs an action while it is asked for the time, which it is once per acquisition:
// a way into the cache from inside a segment operation.
class ReentrantClock : public SimulatedClock {
public:
    AbsoluteTime Now() const override {
        if ( action ) {
            std::function<void()> run;
            run.swap( action );
            run();
        }
        return SimulatedClock::Now();
    }

    mutable std::function<void()> action;
};

TEST_F( FileBufferCacheTest, AFileInUseIsNeitherTakenAgainNorClosed ) {
    fs::path const a = File( "a", 8 );
    fs::path const b = File( "b", 8 );
    ReentrantClock clock;
    StreamFileBufferCache cache( clock );
    Bytes out( 1 );
    cache.ReadFileSegment( AllAsArray( out ), b, 0, false );

    bool busy = false;
    clock.action = [&] {
        Bytes inner( 1 );
        try {
            cache.ReadFileSegment( AllAsArray( inner ), a, 0, false );
        } catch ( FileBufferIsBusy const& ) {
            busy = true;
        }
        cache.Close( a );
        cache.CloseAll();
    };
    cache.ReadFileSegment( AllAsArray( out ), a, 0, false );
    EXPECT_TRUE( busy );
    EXPECT_EQ( cache.EntryCountForTesting(), 1u );  // b was closed, a stayed open
    EXPECT_EQ( cache.OpenCountForTesting(), 2u );
    cache.ReadFileSegment( AllAsArray( out ), a, 0, false );  // released: usable again
    EXPECT_EQ( cache.OpenCountForTesting(), 2u );
}

TEST_F( FileBufferCacheTest, CleaningByHoldOpenTimes ) {
    double const infinity = std::numeric_limits<double>::infinity();
    EXPECT_EQ( m_cache.NextCleaning(),
               ( Interval<AbsoluteTime>{ AbsoluteTime( infinity ), AbsoluteTime( infinity ) } ) );

    m_cache.SetHowLongToHoldOpen( { TimeDifference( 10 ), TimeDifference( 20 ) } );
    fs::path const a = File( "a", 4 );
    fs::path const b = File( "b", 4 );
    Read( a, 0, 1, false );  // at 1000
    m_clock.SleepFor( 5 );
    Read( b, 0, 1, false );  // at 1005
    EXPECT_EQ( m_cache.NextCleaning(),
               ( Interval<AbsoluteTime>{ AbsoluteTime( 1010 ), AbsoluteTime( 1020 ) } ) );

    m_cache.Clean( AbsoluteTime( 1009.9 ) );
    EXPECT_EQ( m_cache.EntryCountForTesting(), 2u );
    m_cache.Clean( AbsoluteTime( 1010 ) );
    EXPECT_EQ( m_cache.EntryCountForTesting(), 1u );
    EXPECT_EQ( m_cache.NextCleaning().start, AbsoluteTime( 1015 ) );

    // The window only moves later: a shorter hold-open time does not bring b's closing forward.
    m_cache.SetHowLongToHoldOpen( { TimeDifference( 1 ), TimeDifference( 1 ) } );
    Read( b, 0, 1, false );
    EXPECT_EQ( m_cache.NextCleaning(),
               ( Interval<AbsoluteTime>{ AbsoluteTime( 1015 ), AbsoluteTime( 1025 ) } ) );
    m_cache.CloseAll();
    EXPECT_EQ( m_cache.EntryCountForTesting(), 0u );
}

// However long files are held open, no more than the limit stay open: the least recently used
// idle file closes first, and a file in use is never closed for another.
TEST_F( FileBufferCacheTest, OpenFilesAreBoundedByLeastRecentUse ) {
    EXPECT_EQ( m_cache.OpenFileLimit(), StreamFileBufferCache::kDefaultOpenFileLimit );
    m_cache.SetOpenFileLimit( 2 );
    fs::path const a = File( "a", 4 );
    fs::path const b = File( "b", 4 );
    fs::path const c = File( "c", 4 );
    Read( a, 0, 1, false );
    Read( b, 0, 1, false );
    Read( a, 0, 1, false );  // b is now the least recently used
    Read( c, 0, 1, false );
    EXPECT_EQ( m_cache.EntryCountForTesting(), 2u );
    EXPECT_EQ( m_cache.OpenCountForTesting(), 3u );
    Read( a, 0, 1, false );  // still open
    EXPECT_EQ( m_cache.OpenCountForTesting(), 3u );
    Read( b, 0, 1, false );  // reopened, closing c
    EXPECT_EQ( m_cache.OpenCountForTesting(), 4u );
    Read( a, 0, 1, false );
    EXPECT_EQ( m_cache.OpenCountForTesting(), 4u );

    m_cache.SetOpenFileLimit( 0 );
    EXPECT_EQ( m_cache.OpenFileLimit(), 1u );
    ReentrantClock clock;
    StreamFileBufferCache cache( clock );
    cache.SetOpenFileLimit( 1 );
    Bytes out( 1 );
    clock.action = [&] {
        Bytes inner( 1 );
        cache.ReadFileSegment( AllAsArray( inner ), b, 0, false );
    };
    cache.ReadFileSegment( AllAsArray( out ), a, 0, false );
    EXPECT_EQ( cache.EntryCountForTesting(), 2u );  // a was in use when b came
    cache.ReadFileSegment( AllAsArray( out ), c, 0, false );
    EXPECT_EQ( cache.EntryCountForTesting(), 1u );
}

// LastModifiedCacheTest.cpp - the ".modified" file: its name, reading, judging and writing.

#include "Download/LastModifiedCache.h"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "Foundation/Fnv1a.h"
#include "Foundation/StringUtilities.h"
#include "TestSupport/CapturedLog.h"

namespace fs = boost::filesystem;

class LastModifiedCacheTest : public ::testing::Test {
protected:
    LastModifiedCacheTest()
        : m_folder( fs::temp_directory_path() / fs::unique_path( "lastmod-%%%%-%%%%-%%%%" ) ) {
        fs::create_directories( m_folder );
    }

    ~LastModifiedCacheTest() override { fs::remove_all( m_folder ); }

    std::string Progress( char const* name ) const { return ( m_folder / name ).string(); }

    fs::path m_folder;
};

TEST( Fnv1aTest, KnownValues ) {
    EXPECT_EQ( 0x84222325u, Fnv1aLow32( "" ) );
    EXPECT_EQ( 0x8601ec8cu, Fnv1aLow32( "a" ) );
}

TEST_F( LastModifiedCacheTest, FileNamedByTargetHashOrSharedByUrl ) {
    std::string const url = "https://srv/pkg.zip";
    LastModifiedCache const first( url, Progress( "p1" ), m_folder, "0" );
    LastModifiedCache const second( url, Progress( "p2" ), m_folder, "" );
    EXPECT_EQ( m_folder / ( std::to_string( Fnv1aLow32( url ) ) + ".modified" ),
               first.CacheFilePath() );
    EXPECT_EQ( first.CacheFilePath(), second.CacheFilePath() );
    LastModifiedCache const hashed( url, Progress( "p3" ), m_folder, "abc" );
    EXPECT_EQ( fs::path( Progress( "p3" ) + ".modified" ), hashed.CacheFilePath() );
}

TEST_F( LastModifiedCacheTest, SaveAndReloadJudgesSourceTimes ) {
    AbsoluteTime const before1970 = Time_t_to_AbsoluteTime( -86400 );
    {
        LastModifiedCache cache( "u", Progress( "p" ), m_folder, "h" );
        EXPECT_FALSE( cache.IsCacheUpToDate( before1970 ) );  // no file yet
        cache.Save( before1970, "abc" );
    }
    EXPECT_EQ( "-86400\nabc\n", FileToString( Progress( "p" ) + ".modified" ) );
    LastModifiedCache const cache( "u", Progress( "p" ), m_folder, "h" );
    EXPECT_EQ( before1970, cache.RecordedTime() );
    EXPECT_EQ( "abc", cache.RecordedHash() );
    CapturedLog log;
    EXPECT_TRUE( cache.IsCacheUpToDate( before1970 ) );
    EXPECT_TRUE( cache.IsCacheUpToDate( before1970 - TimeDifference( 1 ) ) );
    EXPECT_FALSE( cache.IsCacheUpToDate( before1970 + TimeDifference( 1 ) ) );
    EXPECT_FALSE( cache.IsCacheUpToDate( AbsoluteTime( 0 ) ) );
    EXPECT_TRUE( log.Contains( "Source URI has not been modified since last fetch." ) );
    EXPECT_TRUE(
        log.Contains( "Downloaded file is not up to date according to last file cache." ) );
    EXPECT_TRUE( log.Contains( "Unable to determine the last modified time of source." ) );
}

TEST_F( LastModifiedCacheTest, ReadsLooseFilesAndRefusesBadTimes ) {
    struct Case {
        char const* content;
        bool upToDate;
        char const* hash;
        char const* line;
    } const cases[] = {
        { "1000\r\n\r\nh1\r\n", true, "h1", "Source URI has not been modified" },
        { "1000\n", true, "", "Source URI has not been modified" },  // time only: hash empty
        { "12x\nh2\n", false, "h2", "Error parsing last modified time in '" },
        { "99999999999999999999\nh3\n", false, "h3", "Error parsing last modified time in '" },
        { "", false, "", "contained an invalid timestamp" },
    };

    for ( Case const& c : cases ) {
        StringToFile( std::string( c.content ), fs::path( Progress( "p" ) + ".modified" ) );
        CapturedLog log;
        LastModifiedCache const cache( "u", Progress( "p" ), m_folder, "h" );
        EXPECT_EQ( c.upToDate, cache.IsCacheUpToDate( Time_t_to_AbsoluteTime( 1000 ) ) )
            << c.content;
        EXPECT_EQ( c.hash, cache.RecordedHash() ) << c.content;
        EXPECT_TRUE( log.Contains( c.line ) ) << c.content;
    }
}

// URLHashDownloadsMapTest.cpp - URL hashes resolved to finished downloads of package_files in a
// real database: both hash forms, the newest live row, refresh after changes and expiry.

#include "Server/FileChunks/URLHashDownloadsMap.h"

#include <string>

#include <gtest/gtest.h>

#include "Server/Database/DatabaseConnectionPool.h"
#include "Server/Tests/DatabaseTestSupport.h"
#include "Server/Tests/FileServiceTestSupport.h"
#include "Server/Tests/ServerSchema.h"
#include "TestSupport/CapturedLog.h"

namespace {

class URLHashDownloadsMapTest : public DatabaseTest {
protected:
    URLHashDownloadsMapTest()
        : DatabaseTest( ServerSchema() ),
          m_pool( m_clock, m_threads, m_stop, m_strings, m_config, 2 ),
          m_map( m_clock, m_pool ) {}

    // A package file of the URL; its id.
    long AddFile( std::string const& url,
                  std::string const& identifier,
                  unsigned seconds = 0,
                  int deleted = 0 ) {
        ExecuteFromOutside(
            m_strings, "insert into package_files ( source, source_url_hash, download_identifier, "
                       "download_seconds, deleted_flag ) values ( " +
                           Quoted( url ) + ", " +
                           Quoted( URLHashCreator::CreateSHA504HashString( url ) ) + ", " +
                           Quoted( identifier ) + ", " + std::to_string( seconds ) + ", " +
                           std::to_string( deleted ) + " )" );
        return std::stol( RowsFromOutside( "select max(id) from korvel.package_files" ).front() );
    }

    void Update( std::string const& set, long id ) {
        ExecuteFromOutside( m_strings, "update package_files set " + set +
                                           " where id = " + std::to_string( id ) );
    }

    bool m_cryptosystem = StartFileServiceCryptosystem();
    DatabaseConnectionPool m_pool;
    URLHashDownloadsMap m_map;
};

TEST_F( URLHashDownloadsMapTest, BothHashFormsFindTheNewestLiveFinishedDownload ) {
    std::string const url = "http://example.test/file.bin";
    AddFile( url, IdentifierText( 'a' ), 60 );
    long const newest = AddFile( url, IdentifierText( 'b' ), 120 );
    // Never chosen, though newer: an error, an empty identifier, a deleted row.
    AddFile( url, "ERROR: fetch failed" );
    AddFile( url, "" );
    AddFile( url, IdentifierText( 'c' ), 0, 1 );
    AddFile( "http://example.test/other", IdentifierText( 'd' ) );

    std::vector<std::uint8_t> const unsigned63 = URLHash( url, 63 );
    std::vector<std::uint8_t> const signed62 = URLHash( url, 62 );
    EXPECT_FALSE( m_map.IsCached( AsRange( signed62 ) ) );
    Potential<URLHashDownloadsMap::Entry> const found = m_map.LookupByHash( AsRange( unsigned63 ) );
    ASSERT_TRUE( found.Exists() );
    EXPECT_EQ( found.Get().id, static_cast<std::uint32_t>( newest ) );
    EXPECT_EQ( found.Get().source, url );
    EXPECT_EQ( found.Get().downloadSeconds.Seconds(), 120 );
    EXPECT_EQ( found.Get().downloadIdentifier.Name(), std::string( 64, 'b' ) );
    // The 62-byte form shares the key and comes from the cache.
    EXPECT_TRUE( m_map.IsCached( AsRange( signed62 ) ) );
    Update( "deleted_flag = 1", newest );
    Potential<URLHashDownloadsMap::Entry> const cached = m_map.LookupByHash( AsRange( signed62 ) );
    ASSERT_TRUE( cached.Exists() );
    EXPECT_EQ( cached.Get().id, static_cast<std::uint32_t>( newest ) );
    EXPECT_TRUE( m_map.LookupByURL( url ) == found );
}

TEST_F( URLHashDownloadsMapTest, HashesOfOtherLengthsAndUnknownURLsAreAbsentAndNotCached ) {
    std::string const url = "http://example.test/file.bin";
    AddFile( url, IdentifierText( 'a' ) );
    std::vector<std::uint8_t> tooLong = URLHash( url, 63 );
    tooLong.push_back( 0 );
    EXPECT_FALSE( m_map.LookupByHash( AsRange( tooLong ) ).Exists() );
    EXPECT_FALSE( m_map.LookupByHash( Range<std::uint8_t const*>() ).Exists() );
    EXPECT_FALSE( m_map.LookupByURL( "http://example.test/unknown" ).Exists() );
    EXPECT_EQ( m_map.SizeForTesting(), 0u );
    // A hash whose text is a prefix of another URL's stored hash only: no such row.
    std::vector<std::uint8_t> prefix = URLHash( url, 62 );
    prefix.back() ^= 1;
    EXPECT_FALSE( m_map.LookupByHash( AsRange( prefix ) ).Exists() );
}

TEST_F( URLHashDownloadsMapTest, UnreadableIdentifierIsLoggedAndTreatedAsNoDownload ) {
    std::string const url = "http://example.test/file.bin";
    AddFile( url, "not an identifier" );
    CapturedLog log;
    EXPECT_FALSE( m_map.LookupByURL( url ).Exists() );
    EXPECT_TRUE( log.Contains(
        "URLHashDownloadsMap: Error parsing download identifier 'not an identifier': " ) );
    EXPECT_EQ( m_map.SizeForTesting(), 0u );
}

TEST_F( URLHashDownloadsMapTest, RefreshFollowsChangesAndDropsEntriesAtTheirLifetime ) {
    std::string const url = "http://example.test/a";
    std::string const other = "http://example.test/b";
    long const older = AddFile( url, IdentifierText( 'a' ) );
    long const newest = AddFile( url, IdentifierText( 'b' ) );
    long const otherId = AddFile( other, IdentifierText( 'c' ), 5 );
    ASSERT_TRUE( m_map.LookupByURL( url ).Exists() );
    ASSERT_TRUE( m_map.LookupByURL( other ).Exists() );

    // A changed row is re-read; a deleted one leaves, and the next lookup finds the older row.
    Update( "download_seconds = 7", otherId );
    Update( "deleted_flag = 1", newest );
    m_map.Refresh();
    EXPECT_FALSE( m_map.IsCached( AsRange( URLHash( url, 63 ) ) ) );
    EXPECT_EQ( m_map.LookupByURL( other ).Get().downloadSeconds.Seconds(), 7 );
    EXPECT_EQ( m_map.LookupByURL( url ).Get().id, static_cast<std::uint32_t>( older ) );
    // An identifier turned into an error removes the entry.
    Update( "download_identifier = 'ERROR: gone'", older );
    m_map.Refresh();
    EXPECT_FALSE( m_map.IsCached( AsRange( URLHash( url, 63 ) ) ) );

    // Entries live an hour from their first reading, however often refreshed.
    m_clock.SleepFor( 3599 );
    m_map.Refresh();
    EXPECT_TRUE( m_map.IsCached( AsRange( URLHash( other, 62 ) ) ) );
    m_clock.SleepFor( 1 );
    m_map.Refresh();
    EXPECT_EQ( m_map.SizeForTesting(), 0u );
}

TEST_F( URLHashDownloadsMapTest, RefreshOfAnEmptyCacheNeedsNoDatabase ) {
    // The pool cannot connect: any query would throw.
    SQLConnectionStrings broken = m_strings;
    broken.dataSource = "host=127.0.0.1 port=" + ClosedPort() + " dbname=none";
    DatabaseConnectionPool pool( m_clock, m_threads, m_stop, broken, m_config, 1 );
    URLHashDownloadsMap map( m_clock, pool );
    EXPECT_NO_THROW( map.Refresh() );
    EXPECT_ANY_THROW( map.LookupByURL( "http://example.test/a" ) );
}

}  // namespace

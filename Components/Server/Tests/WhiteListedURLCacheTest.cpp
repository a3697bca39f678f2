// WhiteListedURLCacheTest.cpp - the white list over a real white_listed_urls table: exact entries
// by either hash form, regular expressions, incremental refresh, idle expiry and the migration
// of missing hashes.

#include "Server/FileChunks/WhiteListedURLCache.h"

#include <string>

#include <gtest/gtest.h>

#include "Server/Database/DatabaseConnectionPool.h"
#include "Server/Tests/DatabaseTestSupport.h"
#include "Server/Tests/FileServiceTestSupport.h"
#include "Server/Tests/ServerSchema.h"
#include "TestSupport/CapturedLog.h"

namespace {

class WhiteListedURLCacheTest : public DatabaseTest {
protected:
    WhiteListedURLCacheTest()
        : DatabaseTest( ServerSchema() ),
          m_pool( m_clock, m_threads, m_stop, m_strings, m_config, 2 ),
          m_cache( m_threads, m_clock, m_pool ) {}

    // A white-list entry, with its hash unless told otherwise; its id.
    long Add( std::string const& url, unsigned seconds = 0, bool withHash = true ) {
        std::string const hash = withHash && url.rfind( "regex:", 0 ) != 0
                                     ? Quoted( URLHashCreator::CreateSHA504HashString( url ) )
                                     : std::string( "null" );
        ExecuteFromOutside( m_strings,
                            "insert into white_listed_urls ( url, chunk_id, download_seconds ) "
                            "values ( " +
                                Quoted( url ) + ", " + hash + ", " + std::to_string( seconds ) +
                                " )" );
        return std::stol( RowsFromOutside( "select max(id) from korvel.white_listed_urls" ).front() );
    }

    void Update( std::string const& set, long id ) {
        ExecuteFromOutside( m_strings, "update white_listed_urls set " + set +
                                           " where id = " + std::to_string( id ) );
    }

    static DownloadChunkID IdOf( std::string const& url, std::size_t length ) {
        std::vector<std::uint8_t> const hash = URLHash( url, length );
        return DownloadChunkID( AsRange( hash ) );
    }

    bool m_cryptosystem = StartFileServiceCryptosystem();
    DatabaseConnectionPool m_pool;
    WhiteListedURLCache m_cache;
};

TEST_F( WhiteListedURLCacheTest, ExactEntriesAreFoundByEitherHashFormOnDemand ) {
    std::string const url = "https://files.example.test/tool.zip";
    long const id = Add( url, 3600 );
    EXPECT_FALSE( m_cache.IsCached( IdOf( url, 62 ) ) );
    Potential<WhiteListedURLCache::Info> const found = m_cache.CheckExactWhiteList( IdOf( url, 63 ) );
    ASSERT_TRUE( found.Exists() );
    EXPECT_EQ( found.Get().id, static_cast<std::uint32_t>( id ) );
    EXPECT_EQ( found.Get().url, url );
    EXPECT_EQ( found.Get().download_seconds, 3600u );
    EXPECT_EQ( found.Get().type, WhiteListedURLCache::Info::Exact );
    EXPECT_TRUE( m_cache.IsCached( IdOf( url, 62 ) ) );
    EXPECT_TRUE( m_cache.IsWhiteListed( IdOf( url, 62 ) ) );

    // Not white-listed: other lengths (no query is needed to say so), other URLs, empty ones.
    std::vector<std::uint8_t> longer = URLHash( url, 63 );
    longer.push_back( 1 );
    EXPECT_FALSE( m_cache.IsWhiteListed( DownloadChunkID( AsRange( longer ) ) ) );
    EXPECT_FALSE( m_cache.IsWhiteListed( DownloadChunkID() ) );
    EXPECT_FALSE( m_cache.IsWhiteListed( IdOf( url + "x", 63 ) ) );
    EXPECT_FALSE( m_cache.CheckWhiteList( "" ).Exists() );
}

TEST_F( WhiteListedURLCacheTest, ExpressionsMatchWholeURLsIgnoringCaseAfterTheFirstRefresh ) {
    std::string const exact = "https://files.example.test/exact.zip";
    Add( exact );
    long const first = Add( "regex:https://files\\.example\\.test/.*\\.zip", 60 );
    Add( "regex:https://files\\.example\\.test/b.*", 5 );
    Add( "regex:(unclosed" );
    EXPECT_FALSE( m_cache.CheckWhiteList( "https://files.example.test/a.zip" ).Exists() );
    CapturedLog log;
    EXPECT_TRUE( m_cache.Refresh() );
    EXPECT_TRUE( log.Contains( "Invalid WhiteListedURL regex found in database: " ) );
    EXPECT_EQ( m_cache.RegexCountForTesting(), 2u );

    struct Case {
        std::string url;
        long id;  // 0: not white-listed
        WhiteListedURLCache::Info::Type type;
    };
    Case const cases[] = {
        { "HTTPS://FILES.EXAMPLE.TEST/A.ZIP", first, WhiteListedURLCache::Info::Regex },
        // Both expressions match; the one whose text sorts first wins.
        { "https://files.example.test/b.zip", first, WhiteListedURLCache::Info::Regex },
        // A search would find ".zip" inside; a whole match does not.
        { "https://files.example.test/b.zip.exe", first + 1, WhiteListedURLCache::Info::Regex },
        { "http://files.example.test/b.zip", 0, WhiteListedURLCache::Info::Exact },
        // The exact entry wins over the expressions that match it.
        { exact, first - 1, WhiteListedURLCache::Info::Exact },
    };
    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.url );
        Potential<WhiteListedURLCache::Info> const found = m_cache.CheckWhiteList( c.url );
        ASSERT_EQ( found.Exists(), c.id != 0 );
        if ( c.id != 0 ) {
            EXPECT_EQ( found.Get().id, static_cast<std::uint32_t>( c.id ) );
            EXPECT_EQ( found.Get().type, c.type );
            EXPECT_EQ( found.Get().url, c.url );
        }
    }
}

TEST_F( WhiteListedURLCacheTest, RefreshReadsOnlyChangedRowsAndEvictsIdleEntries ) {
    // The first refresh of an empty table returns false and ends the first load.
    EXPECT_FALSE( m_cache.Refresh() );
    std::string const url = "https://files.example.test/a.zip";
    std::string const other = "https://files.example.test/b.zip";
    long const id = Add( url, 10 );
    long const otherId = Add( other, 20 );
    long const regex = Add( "regex:.*\\.msi" );
    EXPECT_TRUE( m_cache.Refresh() );
    EXPECT_FALSE( m_cache.IsCached( IdOf( url, 63 ) ) );
    EXPECT_EQ( m_cache.RegexCountForTesting(), 1u );
    EXPECT_FALSE( m_cache.Refresh() );

    ASSERT_TRUE( m_cache.CheckExactWhiteList( IdOf( url, 63 ) ).Exists() );
    // A cached entry's change is read by the refresh; an uncached one's only on lookup.
    Update( "download_seconds = 11", id );
    Update( "download_seconds = 21", otherId );
    EXPECT_TRUE( m_cache.Refresh() );
    EXPECT_TRUE( m_cache.IsCached( IdOf( url, 62 ) ) );
    EXPECT_FALSE( m_cache.IsCached( IdOf( other, 62 ) ) );
    EXPECT_EQ( m_cache.CheckExactWhiteList( IdOf( url, 62 ) ).Get().download_seconds, 11u );
    EXPECT_EQ( m_cache.CheckWhiteList( other ).Get().download_seconds, 21u );

    // Deleted rows leave both caches.
    Update( "deleted_flag = 1", id );
    Update( "deleted_flag = 1", regex );
    EXPECT_TRUE( m_cache.Refresh() );
    EXPECT_FALSE( m_cache.IsCached( IdOf( url, 63 ) ) );
    EXPECT_FALSE( m_cache.IsWhiteListed( IdOf( url, 63 ) ) );
    EXPECT_EQ( m_cache.RegexCountForTesting(), 0u );

    // An entry unused for an hour goes at the next refresh; one used within it stays.
    m_clock.SleepFor( 3599 );
    EXPECT_FALSE( m_cache.Refresh() );
    EXPECT_TRUE( m_cache.IsCached( IdOf( other, 63 ) ) );
    m_clock.SleepFor( 1 );
    m_cache.Refresh();
    EXPECT_FALSE( m_cache.IsCached( IdOf( other, 63 ) ) );
}

TEST_F( WhiteListedURLCacheTest, FirstRefreshGivesHashesToURLsWithout ) {
    std::string const url = "https://files.example.test/old.zip";
    Add( url, 0, false );
    Add( "regex:.*", 0, false );
    EXPECT_FALSE( m_cache.IsWhiteListed( IdOf( url, 63 ) ) );
    CapturedLog log;
    m_cache.Refresh();
    EXPECT_TRUE( log.Contains( "WhiteListedURLCache found 1 URLs without hashes to migrate" ) );
    EXPECT_TRUE( m_cache.IsWhiteListed( IdOf( url, 63 ) ) );
    EXPECT_EQ( RowsFromOutside( "select count(*) from korvel.white_listed_urls where chunk_id is "
                                "null" ),
               std::vector<std::string>{ "1" } );
}

// A refresh whose rows could not be read leaves their window to the next refresh.
TEST_F( WhiteListedURLCacheTest, FailedRefreshIsReadAgain ) {
    EXPECT_FALSE( m_cache.Refresh() );
    Add( "regex:.*\\.msi" );
    ExecuteFromOutside( m_strings,
                        "alter table white_listed_urls rename column download_seconds to gone" );
    {
        CapturedLog log;
        EXPECT_ANY_THROW( m_cache.Refresh() );
    }
    ExecuteFromOutside( m_strings,
                        "alter table white_listed_urls rename column gone to download_seconds" );
    EXPECT_TRUE( m_cache.Refresh() );
    EXPECT_EQ( m_cache.RegexCountForTesting(), 1u );
}

}  // namespace

// URLDownloadsTest.cpp - which URL package files need fetching, and the start and completion of
// their downloads read from progress files: results passed to other files of the same URL only
// when they expect nothing else, the cap per pass and the retry interval.

#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "Download/DownloadProgress.h"
#include "Foundation/StringUtilities.h"
#include "Server/Tests/ChunkHandlerTestSupport.h"
#include "Server/Tests/FileServiceTestSupport.h"
#include "TestSupport/CapturedLog.h"
#include "TestSupport/Eventually.h"

namespace fs = boost::filesystem;

namespace {

using ChunkServiceTesting::ChunkHandlerTest;
using URLData = RequestFileChunksHandler::DownloadURLData;

class URLDownloadsTest : public ChunkHandlerTest {
protected:
    URLDownloadsTest() {
        MakeHandler();
        m_handler->SetDownloadSettings( TimeDifference( 120 ), 60, 121, 43200, 2 );
    }

    ~URLDownloadsTest() override {
        for ( std::string const& url : m_started ) {
            EXPECT_TRUE( Eventually( [&] { return !m_runner.IsDownloading( url ); } ) );
        }
    }

    static URLData Data( unsigned id,
                         std::string const& url,
                         std::string const& hash = "",
                         unsigned seconds = 0 ) {
        URLData d;
        d.id = id;
        d.url = url;
        d.hash = hash;
        d.download_seconds = seconds;
        return d;
    }

    void Progress( unsigned id, unsigned status, std::string const& hash, double age = 0 ) {
        DownloadProgressData p;
        p.bytesRead = 10;
        p.bytesTotal = 10;
        p.status = status;
        p.hash = hash;
        p.stored = m_handlerClock.Now() - TimeDifference( age );
        SaveDownloadProgress( DownloadFolder() + "/DownloadProgress_" + std::to_string( id ), p );
    }

    std::vector<unsigned> Trigger( std::vector<URLData> urls ) {
        m_completed.clear();
        m_correlated.clear();
        std::vector<unsigned> const started =
            m_handler->TriggerDownloads( "srv", urls, m_completed, m_statuses, m_correlated );
        for ( URLData const& d : urls ) {
            for ( unsigned id : started ) {
                if ( d.id == id ) {
                    m_started.insert( d.url );
                }
            }
        }
        return started;
    }

    std::map<unsigned, std::pair<std::string, std::uint64_t>> m_completed;
    std::map<unsigned, RequestFileChunksHandler::DownloadStatus> m_statuses;
    std::set<unsigned> m_correlated;
    std::set<std::string> m_started;
};

TEST_F( URLDownloadsTest, DownloadIsNeededUntilItsFileIsThere ) {
    AbsoluteTime const now = m_handlerClock.Now();
    std::string const present = std::string( 64, 'b' );
    StringToFile( "x", DownloadFolder() + "/" + present );
    auto const with = [&]( std::string const& identifier, unsigned seconds, double startAge,
                           unsigned status, std::uint64_t done, std::uint64_t total,
                           double progressAge, std::string const& hash ) {
        URLData d = Data( 1, "u", hash, seconds );
        d.download_identifier = identifier;
        d.download_start_time = now - TimeDifference( startAge );
        d.download_status = status;
        d.bytes_downloaded = done;
        d.bytes_total = total;
        d.download_progress_time = now - TimeDifference( progressAge );
        return d;
    };
    std::string const id = IdentifierText( 'b' );
    struct Case {
        char const* name;
        URLData data;
        bool needed;
    };
    Case const cases[] = {
        { "no identifier", with( "", 0, 0, 200, 0, 0, 0, present ), true },
        { "error identifier", with( "ERROR: File missing", 0, 0, 200, 0, 0, 0, present ), true },
        { "periodic, due", with( id, 60, 61, 200, 0, 0, 0, present ), true },
        { "periodic, failed", with( id, 60, 10, 500, 0, 0, 0, present ), true },
        { "periodic, fresh", with( id, 60, 10, 200, 0, 0, 0, present ), false },
        { "progressing", with( id, 0, 0, 4, 5, 10, 5, std::string( 64, 'c' ) ), true },
        { "done, file there", with( id, 0, 0, 200, 10, 10, 0, present ), false },
        { "done, file gone", with( id, 0, 0, 200, 10, 10, 0, std::string( 64, 'c' ) ), true },
        // Not a name in the download folder.
        { "hash with a slash", with( id, 0, 0, 200, 10, 10, 0, "../" + present ), true },
    };
    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.name );
        EXPECT_EQ( m_handler->IsDownloadNeeded( c.data, now ), c.needed );
    }
}

TEST_F( URLDownloadsTest, ResultGoesToOtherFilesOfTheURLOnlyWhenTheyExpectNothingElse ) {
    std::string const h = std::string( 64, '1' );
    std::string const g = std::string( 64, '2' );
    Progress( 1, 200, h );
    Progress( 5, 200, h );  // expects g: the wrong hash
    Progress( 7, 200, h, 1000 );  // stale
    fs::create_directories( DownloadFolder() + "/DownloadProgress_8" );  // unreadable
    CapturedLog log;
    std::vector<unsigned> const started = Trigger( {
        Data( 8, "http://y.test/a" ),
        Data( 1, "http://u.test/a" ),
        Data( 2, "http://u.test/a" ),
        Data( 3, "http://u.test/a", g ),
        Data( 4, "http://u.test/a", g, 60 ),
        Data( 5, "http://v.test/a", g ),
        Data( 6, "http://w.test/a" ),
        Data( 7, "http://x.test/a" ),
    } );
    std::pair<std::string, std::uint64_t> const result( h, 10 );
    EXPECT_EQ( m_completed, ( std::map<unsigned, std::pair<std::string, std::uint64_t>>{
                                { 1, result }, { 2, result }, { 4, result } } ) );
    EXPECT_EQ( m_correlated, ( std::set<unsigned>{ 2, 4 } ) );
    EXPECT_TRUE( log.Contains( "Completed progress file has the wrong hash: id=5" ) );
    // The unreadable progress file ends nothing: it is skipped and its file started. The file
    // expecting another hash waits for its own download; the running one of the wrong hash is not
    // restarted; two per pass.
    EXPECT_TRUE( log.Contains( "Skipped unreadable progress file of package file 8" ) );
    EXPECT_EQ( started, ( std::vector<unsigned>{ 8, 3 } ) );
    EXPECT_EQ( m_statuses.count( 5 ), 1u );
    EXPECT_TRUE( m_statuses[5].changed );
}

TEST_F( URLDownloadsTest, RetryIntervalStartsAtHalfTheInitialSecondsTimesTwoRandomised ) {
    std::vector<unsigned> first = Trigger( { Data( 1, "http://u.test/r" ) } );
    ASSERT_EQ( first, std::vector<unsigned>{ 1 } );
    ASSERT_TRUE( Eventually( [&] { return !m_runner.IsDownloading( "http://u.test/r" ); } ) );
    // 121 gives 120: a next start waits between 60 and 180 seconds after the last.
    URLData d = Data( 1, "http://u.test/r" );
    d.download_start_time = m_handlerClock.Now() - TimeDifference( 59 );
    EXPECT_TRUE( Trigger( { d } ).empty() );
    d.download_start_time = m_handlerClock.Now() - TimeDifference( 181 );
    EXPECT_EQ( Trigger( { d } ), std::vector<unsigned>{ 1 } );
}

}  // namespace

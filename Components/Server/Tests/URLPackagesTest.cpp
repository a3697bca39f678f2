// URLPackagesTest.cpp - white-listed URLs that agents ask for becoming hidden URL packages over a
// real database: expression matches with their tied exact entries, refused URLs and their caps,
// file names agents could not write, and the package rows standing or falling together.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Foundation/HTMLEscape.h"
#include "Server/Tests/ChunkHandlerTestSupport.h"
#include "Server/Tests/FileServiceTestSupport.h"
#include "TestSupport/CapturedLog.h"

namespace {

using ChunkServiceTesting::ChunkHandlerTest;

class URLPackagesTest : public ChunkHandlerTest {
protected:
    URLPackagesTest() { MakeHandler(); }

    long AddWhiteListed( std::string const& url, unsigned seconds = 0 ) {
        std::string const hash = url.rfind( "regex:", 0 ) == 0
                                     ? std::string( "null" )
                                     : Quoted( URLHashCreator::CreateSHA504HashString( url ) );
        Run( "insert into white_listed_urls ( url, chunk_id, download_seconds ) values ( " +
             Quoted( url ) + ", " + hash + ", " + std::to_string( seconds ) + " )" );
        return std::stol( RowsFromOutside( "select max(id) from korvel.white_listed_urls" ).front() );
    }

    std::string One( std::string const& query ) {
        std::vector<std::string> const rows = RowsFromOutside( query );
        return rows.empty() ? std::string( "<none>" ) : rows.front();
    }

    // The handler's clock at the database's present, so that ages compare with GetUTCDate().
    void ClockAtDatabaseNow() {
        CStandardClock real;
        m_handlerClock.Advance( ( real.Now() - m_handlerClock.Now() ).Seconds() );
    }

    // The handler's present moved by the seconds, as a database time expression.
    std::string DatabaseTime( double seconds ) {
        double const unix = ( m_handlerClock.Now() - Time_t_to_AbsoluteTime( 0 ) ).Seconds() + seconds;
        return "( to_timestamp( " + std::to_string( static_cast<long long>( unix ) ) +
               " ) at time zone 'UTC' )";
    }

    bool m_cryptosystem = StartFileServiceCryptosystem();
};

TEST_F( URLPackagesTest, ExpressionMatchMakesAHiddenPackageAndAnExactEntryThatGoesWithTheExpression ) {
    long const regex = AddWhiteListed( "regex:https://files\\.example\\.test/.*", 600 );
    m_handler->WhiteListForTesting().Refresh();
    std::string const url = "https://files.example.test/dir/tool.zip?v=1&x=<2>";
    std::set<std::string> handled;
    EXPECT_EQ( m_handler->ProcessWhiteListURLRegexes( { url }, handled ), 1u );
    EXPECT_EQ( handled, std::set<std::string>{ url } );

    std::string const name = HTMLEscapeString( url );
    EXPECT_EQ( One( "select name || '|' || display_name || '|' || hidden_flag || '|' || "
                    "command_line_timeout || '|' || expire_seconds from korvel.packages" ),
               name + "|" + name + "|1|600|3600" );
    EXPECT_EQ( One( "select f.source || '|' || f.download_seconds || '|' || ppf.file_name || '|' "
                    "|| wp.white_listed_url_id from korvel.package_files f join "
                    "korvel.packages_package_files ppf on ppf.package_file_id = f.id join "
                    "korvel.white_listed_urls_packages wp on wp.package_id = ppf.package_id" ),
               url + "|600|tool.zip?v=1&x=<2>|" + std::to_string( regex ) );
    // The exact entry made for the URL names its expression and carries its seconds.
    EXPECT_EQ( One( "select download_seconds || '|' || pattern_id from korvel.white_listed_urls "
                    "where url = " +
                    Quoted( url ) ),
               "600|" + std::to_string( regex ) );

    // From now on the URL is an exact entry: neither counted nor packaged again.
    m_handler->WhiteListForTesting().Refresh();
    std::set<std::string> again;
    EXPECT_EQ( m_handler->ProcessWhiteListURLRegexes( { url }, again ), 0u );
    EXPECT_EQ( CountFromOutside( "packages" ), 1 );

    // The expression goes, and the entry made from it with it.
    Run( "update white_listed_urls set deleted_flag = 1 where id = " + std::to_string( regex ) );
    EXPECT_EQ( One( "select deleted_flag from korvel.white_listed_urls where url = " + Quoted( url ) ),
               "1" );
}

TEST_F( URLPackagesTest, PackageIsMadeOncePerURLWhileALivePackageIsAssociated ) {
    long const regex = AddWhiteListed( "regex:https://h\\.test/.*" );
    m_handler->WhiteListForTesting().Refresh();
    std::string const url = "https://h.test/a.bin";
    std::set<std::string> handled;
    m_handler->MaybeAddURLPackage( handled, url, unsigned( regex ), 0 );
    // Handled in this pass: no query, no package.
    m_handler->MaybeAddURLPackage( handled, url, unsigned( regex ), 0 );
    std::set<std::string> next;
    m_handler->MaybeAddURLPackage( next, url, unsigned( regex ), 0 );
    EXPECT_EQ( CountFromOutside( "packages" ), 1 );
    // A deleted package does not count.
    Run( "update packages set deleted_flag = 1" );
    std::set<std::string> later;
    m_handler->MaybeAddURLPackage( later, url, unsigned( regex ), 0 );
    EXPECT_EQ( CountFromOutside( "packages" ), 2 );
}

TEST_F( URLPackagesTest, URLsWhoseFileAgentsCouldNotWriteGetNoRowsAtAll ) {
    struct Case {
        std::string url;
        bool made;
    };
    Case const cases[] = {
        { "https://h.test/dir/", false },
        { "https://h.test/.", false },
        { "https://h.test/..", false },
        { "https://h.test/" + std::string( 256, 'n' ), false },
        { "https://h.test/a\tb", false },
        { "https://h.test/a\x7f" "b", false },
        { "https://h.test/" + std::string( 255, 'n' ), true },
        { "https://h.test/dir\\win.exe", true },
    };
    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.url );
        Run( "delete from white_listed_urls_packages; delete from packages_package_files; "
             "delete from package_files; delete from packages" );
        CapturedLog log;
        EXPECT_EQ( m_handler->AddURLPackage( c.url, 1, 0 ), c.made );
        EXPECT_EQ( CountFromOutside( "packages" ), c.made ? 1 : 0 );
        EXPECT_EQ( CountFromOutside( "package_files" ), c.made ? 1 : 0 );
        EXPECT_EQ( log.Contains( "Refused to create a package for URL" ), !c.made );
    }
    EXPECT_EQ( One( "select file_name from korvel.packages_package_files" ), "win.exe" );
}

TEST_F( URLPackagesTest, PackageRowsAreInsertedInOneTransaction ) {
    // The association cannot be written: nothing of the package stays.
    Run( "drop table white_listed_urls_packages cascade" );
    EXPECT_ANY_THROW( m_handler->AddURLPackage( "https://h.test/a.bin", 1, 0 ) );
    EXPECT_EQ( CountFromOutside( "packages" ), 0 );
    EXPECT_EQ( CountFromOutside( "package_files" ), 0 );
    EXPECT_EQ( CountFromOutside( "packages_package_files" ), 0 );
}

TEST_F( URLPackagesTest, RefusedURLsAreKeptAWeekCappedAndRemovedOnceHandled ) {
    ClockAtDatabaseNow();
    std::set<std::string> handled;
    std::string const refused = "https://nowhere.test/a";
    std::string const longest = "https://nowhere.test/" + std::string( 2048 - 21, 'l' );
    std::string const tooLong = longest + "l";
    CapturedLog log;
    EXPECT_EQ( m_handler->ProcessWhiteListURLRegexes( { refused, longest, tooLong }, handled ), 0u );
    EXPECT_TRUE( log.Contains( "overly large URL of size 2049" ) );
    Run( "update white_listed_url_failed_strings set create_time = create_time - interval '1 day'" );
    m_handler->RecordFailedWhiteListURLRequest( refused );
    EXPECT_EQ( m_handler->GetFailedWhiteListURLRequests(), ( std::set<std::string>{ refused, longest } ) );
    EXPECT_EQ( One( "select count(*) from korvel.white_listed_url_failed_strings where create_time > "
                    "korvel.getutcdate() - interval '1 hour'" ),
               "1" );

    // Exactly seven days old by the handler's clock is pruned; a second younger is kept.
    Run( "update white_listed_url_failed_strings set create_time = " + DatabaseTime( -604800 ) +
         " where url = " + Quoted( refused ) );
    Run( "update white_listed_url_failed_strings set create_time = " + DatabaseTime( -604799 ) +
         " where url = " + Quoted( longest ) );
    m_handler->PruneFailedWhiteListURLRequests();
    EXPECT_EQ( RowsFromOutside( "select url from korvel.white_listed_url_failed_strings" ),
               std::vector<std::string>{ longest } );

    m_handler->RemoveSuccessfulWhiteListURLRequests( { longest } );
    EXPECT_EQ( CountFromOutside( "white_listed_url_failed_strings" ), 0 );

    // Only the newest refusals are kept.
    Run( "insert into white_listed_url_failed_strings ( url, create_time ) select 'u' || i, "
         "korvel.getutcdate() - i * interval '1 second' from generate_series( 1, 10005 ) i" );
    m_handler->PruneFailedWhiteListURLRequests();
    EXPECT_EQ( CountFromOutside( "white_listed_url_failed_strings" ), 10000 );
    EXPECT_EQ( One( "select count(*) from korvel.white_listed_url_failed_strings where url = 'u1'" ), "1" );
    EXPECT_EQ( m_handler->GetFailedWhiteListURLRequests().size(), 1000u );
}

TEST_F( URLPackagesTest, SubmissionsBeyondThePerPassLimitAreLeftOut ) {
    ClockAtDatabaseNow();
    std::set<std::string> urls;
    for ( unsigned i = 0; i < RequestFileChunksHandler::kMaxSubmittedURLsPerPass + 5; ++i ) {
        urls.insert( "https://nowhere.test/" + std::to_string( 100000 + i ) );
    }
    std::set<std::string> handled;
    CapturedLog log;
    m_handler->ProcessWhiteListURLRegexes( urls, handled );
    EXPECT_EQ( CountFromOutside( "white_listed_url_failed_strings" ),
               long( RequestFileChunksHandler::kMaxSubmittedURLsPerPass ) );
    EXPECT_TRUE( log.Contains( "left out: 5" ) );
}

TEST_F( URLPackagesTest, AnExpressionTooComplexToMatchIsSkippedAndTheNextOneDecides ) {
    // Sorted by text, the catastrophic expression is tried first.
    AddWhiteListed( "regex:https://h\\.test/(x+x+)+y" );
    long const simple = AddWhiteListed( "regex:https://h\\.test/x+" );
    m_handler->WhiteListForTesting().Refresh();
    std::string const url = "https://h.test/" + std::string( 40, 'x' );
    std::set<std::string> handled;
    CapturedLog log;
    EXPECT_EQ( m_handler->ProcessWhiteListURLRegexes( { url }, handled ), 1u );
    EXPECT_TRUE( log.Contains( "Skipped white-list expression" ) );
    EXPECT_EQ( One( "select white_listed_url_id from korvel.white_listed_urls_packages" ),
               std::to_string( simple ) );
}

}  // namespace

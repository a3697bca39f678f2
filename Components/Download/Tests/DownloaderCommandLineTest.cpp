// DownloaderCommandLineTest.cpp - the downloader program's command line as the server writes it,
// its refusals, and the trusted hosts read from the server's settings without writing them.

#include "Download/DownloaderCommandLine.h"

#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "Config/SQLiteAppConfig.h"
#include "Download/Tests/DownloadTestFolder.h"
#include "Foundation/StringUtilities.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/PeriodicJobThread.h"

namespace {

TEST( DownloaderCommandLineTest, ArgumentsAreDecodedAndCheckedWithoutQuotingTheURL ) {
    std::string const hash( 64, 'A' );
    DownloaderCommand const command = ParseDownloaderCommandLine(
        { "download", "%2fd%2fDownloadProgress%5f7", "http%3a%2f%2fu%3asecret%40h%2fa%20b", hash,
          "%2fd%2fupload%20hosts" } );
    EXPECT_EQ( command.progressFile, "/d/DownloadProgress_7" );
    EXPECT_EQ( command.url, "http://u:secret@h/a b" );
    EXPECT_EQ( command.hash, hash );
    EXPECT_EQ( command.uploadHostsFile, "/d/upload hosts" );

    struct Case {
        std::vector<std::string> arguments;
        std::string reason;
    };
    Case const cases[] = {
        { { "download", "p", "u", "0" }, "expected: download" },
        { { "upload", "p", "u", "0", "h" }, "expected: download" },
        { { "download", "p", "http%3a%2f%2fu%3asecret%40h%2%", "0", "h" },
          "bad percent encoding in the URL" },
        { { "download", "p", "", "0", "h" }, "empty URL" },
        { { "download", "p%00", "u", "0", "h" }, "NUL in the progress file" },
        { { "download", "p", "u", "abc", "h" }, "neither 0 nor 64 hexadecimal digits" },
        { { "download", "p", "u", std::string( 63, 'a' ) + "g", "h" }, "neither 0 nor 64" },
    };
    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.reason );
        try {
            ParseDownloaderCommandLine( c.arguments );
            ADD_FAILURE() << "accepted";
        } catch ( InvalidDownloaderCommandLine const& error ) {
            std::string const what = error.what();
            EXPECT_NE( what.find( c.reason ), std::string::npos ) << what;
            EXPECT_EQ( what.find( "secret" ), std::string::npos ) << what;
        }
    }
}

TEST( DownloaderCommandLineTest, PrivateHostsArgumentMakesTheFetchRefusePrivateTargets ) {
    std::vector<std::string> arguments{ "download", "p", "u", "0", "h" };
    EXPECT_FALSE( ParseDownloaderCommandLine( arguments ).refusePrivateTargets );
    arguments.push_back( "private-hosts=" );
    DownloaderCommand command = ParseDownloaderCommandLine( arguments );
    EXPECT_TRUE( command.refusePrivateTargets );
    EXPECT_TRUE( command.privateHostsAllowed.empty() );
    arguments.back() = "private-hosts=files%2eexample%2etest%2c127%2e0%2e0%2e1";
    command = ParseDownloaderCommandLine( arguments );
    EXPECT_EQ( command.privateHostsAllowed,
               ( std::set<std::string>{ "127.0.0.1", "files.example.test" } ) );
    arguments.back() = "allow-everything";
    EXPECT_THROW( ParseDownloaderCommandLine( arguments ), InvalidDownloaderCommandLine );
}

class TrustedHostListTest : public DownloadTestFolder {};

TEST_F( TrustedHostListTest, ReadFromTheServersSettingsWithoutWritingThem ) {
    std::string const path = ( m_folder / "Server.db" ).string();
    {
        Posix::ThreadModel threads;
        ManualStopInterface stop;
        SQLiteAppConfig settings( path, 5, stop, threads );
        settings.SetString( "TrustedHostList", "alpha,beta" );
        settings.SetString( "Other", "x" );
    }
    std::string const before = FileToString( path );
    EXPECT_EQ( ReadTrustedHostList( path ), "alpha,beta" );
    EXPECT_EQ( FileToString( path ), before );
    EXPECT_ANY_THROW( ReadTrustedHostList( ( m_folder / "missing.db" ).string() ) );
}

}  // namespace

// KDownloaderRunnerTest.cpp - the downloader runner against a stub program that records how it
// was started, and against the real downloader program fetching from a loopback HTTP server.

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "Cryptosystem/KorvelCryptosystemStartup.h"
#include "Download/DownloadProgress.h"
#include "Download/ProgressFile.h"
#include "Foundation/Exceptions.h"
#include "Foundation/StringHelpers.h"
#include "Foundation/StringUtilities.h"
#include "Foundation/TempFiles.h"
#include "Runtime/Posix/ChildProcess.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/StopEvent.h"
#include "Runtime/Clock.h"
#include "Server/FileChunks/KDownloaderRunner.h"
#include "TestSupport/CapturedLog.h"
#include "TestSupport/Eventually.h"
#include "TestSupport/PipedChild.h"

namespace fs = boost::filesystem;

namespace {

class KDownloaderRunnerTest : public ::testing::Test {
protected:
    // A stub program that writes its arguments, one a line, then its environment to record, and
    // then runs the rest of its body.
    std::string MakeStub( std::string const& body ) {
        std::string const path = ( m_folder.GetPath() / "stub.sh" ).string();
        StringToFile( "#!/bin/sh\n"
                      "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                          Record() +
                          ".tmp'\n"
                          "env > '" +
                          Record() + ".env'\n" + "mv '" + Record() + ".tmp' '" + Record() +
                          "'\n" + body + "\n",
                      path );
        chmod( path.c_str(), 0700 );
        return path;
    }

    // A python3 HTTP server of the folder on 127.0.0.1; its port.
    std::string ServeFolder( fs::path const& folder ) {
        m_http = std::make_unique<PipedChild>(
            "python3",
            std::vector<std::string>{ "-u", "-m", "http.server", "0", "--bind", "127.0.0.1",
                                      "--directory", folder.string() },
            PipedChild::Options{} );
        return MySplit( m_http->ReadLineAfter( " port " ), " " ).front();
    }

    std::string Record() const { return ( m_folder.GetPath() / "record" ).string(); }

    std::vector<std::string> RecordedLines( std::string const& path ) {
        return MySplit( FileToString( path ), "\n" );
    }

    // Temporary names and the downloader's hashes need the process cryptosystem.
    bool m_cryptosystem = [] {
        static bool const started = InitializeCryptosystemNoFIPS();
        return started;
    }();
    ScopedTempDir m_folder;
    CStandardClock m_clock;
    Posix::ThreadModel m_threads;
    Unix::ChildProcessModel m_children{ m_clock, m_threads };
    StopEvent m_stop;
    std::unique_ptr<PipedChild> m_http;
};

TEST_F( KDownloaderRunnerTest, ProgramGetsEachArgumentPercentEncodedWithoutAShell ) {
    std::string const stub = MakeStub( "" );
    struct Case {
        std::string url;
        std::string hash;
        std::string encodedURL;
        std::string encodedHash;
    };
    Case const cases[] = {
        { "http://h/a b\"c'd;$(x)", "", "http%3a%2f%2fh%2fa%20b%22c%27d%3b%24%28x%29", "0" },
        // Non-ASCII bytes and a hash of hexadecimal digits, which stays as it is.
        { "https://h/\xc3\xa9", "ab01", "https%3a%2f%2fh%2f%c3%a9", "ab01" },
    };
    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.url );
        fs::remove( Record() );
        CapturedLog log;
        {
            KDownloaderRunner runner( stub, m_children, m_threads, m_stop );
            runner.TriggerDownload( c.url, c.hash, "/d/DownloadProgress_7", "/d/upload hosts" );
        }
        std::vector<std::string> const expected = {
            "download", "%2fd%2fDownloadProgress%5f7", c.encodedURL, c.encodedHash,
            "%2fd%2fupload%20hosts" };
        EXPECT_EQ( RecordedLines( Record() ), expected );
        std::string const line = "\"" + stub + "\" download \"%2fd%2fDownloadProgress%5f7\" \"" +
                                 c.encodedURL + "\" " + c.encodedHash +
                                 " \"%2fd%2fupload%20hosts\"";
        EXPECT_TRUE( log.Contains( "Begin Download: " + line ) );
        EXPECT_TRUE( log.Contains( "End Download: " + line ) );
    }
    // The server's environment stays behind: the program sees only its path (and what the shell
    // adds of its own).
    setenv( "KORVEL_SECRET_FOR_TEST", "x", 1 );
    {
        KDownloaderRunner runner( stub, m_children, m_threads, m_stop );
        runner.TriggerDownload( "http://h/", "", "/p", "/u" );
    }
    unsetenv( "KORVEL_SECRET_FOR_TEST" );
    std::string const environment = FileToString( Record() + ".env" );
    EXPECT_EQ( environment.find( "KORVEL_SECRET_FOR_TEST" ), std::string::npos );
    EXPECT_NE( environment.find( "PATH=/usr/sbin:/usr/bin:/sbin:/bin" ), std::string::npos );
}

TEST_F( KDownloaderRunnerTest, TimeOutZeroMeansTheDefaultAndALongerRunIsKilled ) {
    // The program outlives a short wait; the stop event or a time-out ends it.
    std::string const stub = MakeStub( "sleep 0.3\necho done > '" + Record() + ".done'" );
    KDownloaderRunner runner( stub, m_children, m_threads, m_stop );
    EXPECT_EQ( runner.ProcessTimeout().Seconds(), 36000 );
    {
        CapturedLog log;
        runner.SetProcessTimeout( 0 );
        runner.TriggerDownload( "http://h/1", "", "/p", "/u" );
        EXPECT_TRUE( runner.IsDownloading( "http://h/1" ) );
        EXPECT_THROW( runner.TriggerDownload( "http://h/1", "", "/p", "/u" ), DetailedException );
        ASSERT_TRUE( Eventually( [&] { return !runner.IsDownloading( "http://h/1" ); } ) );
        EXPECT_TRUE( fs::exists( Record() + ".done" ) );
        EXPECT_FALSE( log.Contains( "Download command timed out" ) );
    }
    fs::remove( Record() + ".done" );
    std::string const sleeper = MakeStub( "exec sleep 60" );
    KDownloaderRunner killing( sleeper, m_children, m_threads, m_stop );
    CapturedLog log;
    killing.SetProcessTimeout( 0.2 );
    killing.TriggerDownload( "http://h/2", "", "/p", "/u" );
    ASSERT_TRUE( Eventually( [&] { return !killing.IsDownloading( "http://h/2" ); } ) );
    EXPECT_TRUE( log.Contains( "Download command timed out: \"" + sleeper + "\" download" ) );
    // A finished download of a URL may start again.
    EXPECT_NO_THROW( killing.TriggerDownload( "http://h/2", "", "/p", "/u" ) );
    m_stop.RequestStop();
    EXPECT_TRUE( Eventually( [&] { return !killing.IsDownloading( "http://h/2" ); } ) );
}

TEST_F( KDownloaderRunnerTest, ProgramThatCannotStartIsLogged ) {
    CapturedLog log;
    {
        KDownloaderRunner runner( ( m_folder.GetPath() / "missing" ).string(), m_children,
                                  m_threads, m_stop );
        runner.TriggerDownload( "http://h/", "", "/p", "/u" );
    }
    EXPECT_TRUE( log.Contains( "Download threw exception: " ) );
}

// The real program fetches a file named with a blank from a loopback server into the progress
// file's folder, under its content hash, and records success in the progress file.
TEST_F( KDownloaderRunnerTest, RealDownloaderFetchesIntoTheProgressFilesFolder ) {
    ASSERT_TRUE( m_cryptosystem );
    fs::path const served = m_folder.GetPath() / "served";
    fs::path const downloads = m_folder.GetPath() / "downloads";
    fs::create_directories( served );
    fs::create_directories( downloads );
    StringToFile( "the content of a white-listed file\n", ( served / "a b.txt" ).string() );
    std::string const port = ServeFolder( served );
    std::string const url = "http://127.0.0.1:" + port + "/a%20b.txt";

    KDownloaderRunner runner( KORVEL_KDOWNLOADER_PROGRAM, m_children, m_threads, m_stop );
    fs::path const progress = downloads / "DownloadProgress_7";
    runner.TriggerDownload( url, "", progress, downloads / "upload_hosts.txt" );
    ASSERT_TRUE( Eventually( [&] { return !runner.IsDownloading( url ); } ) );

    ProgressFile file( progress.string(), "" );
    EXPECT_EQ( file.m_data.status, static_cast<unsigned>( ProgressSucceeded ) );
    ASSERT_EQ( file.m_data.hash.size(), 64u );
    fs::path const stored = downloads / file.m_data.hash;
    EXPECT_EQ( FileToString( stored.string() ), "the content of a white-listed file\n" );
    // Nothing the program made is open to others: files 0640, folders 0750.
    for ( fs::recursive_directory_iterator i( downloads ), end; i != end; ++i ) {
        struct stat info{};
        ASSERT_EQ( lstat( i->path().string().c_str(), &info ), 0 );
        SCOPED_TRACE( i->path().string() );
        EXPECT_EQ( info.st_mode & 0777, S_ISDIR( info.st_mode ) ? 0750u : 0640u );
    }
}

// The program's exit status says whether it ran, not how the download went.
TEST_F( KDownloaderRunnerTest, RealDownloaderExitsZeroWhenItRanWhateverTheOutcome ) {
    ASSERT_TRUE( m_cryptosystem );
    fs::path const served = m_folder.GetPath() / "served";
    fs::create_directories( served );
    std::string const port = ServeFolder( served );
    std::string const progress = ( m_folder.GetPath() / "DownloadProgress_9" ).string();
    auto run = [&]( std::vector<std::string> const& arguments ) {
        std::string command = std::string( "'" ) + KORVEL_KDOWNLOADER_PROGRAM + "'";
        for ( std::string const& argument : arguments ) {
            command += " '" + argument + "'";
        }
        int const status = std::system( ( command + " 2>/dev/null" ).c_str() );
        return WIFEXITED( status ) ? WEXITSTATUS( status ) : -1;
    };
    std::vector<std::string> const missing = KDownloaderRunner::MakeArguments(
        "", "http://127.0.0.1:" + port + "/missing", "", progress, "/nonexistent" );
    EXPECT_EQ( run( std::vector<std::string>( missing.begin() + 1, missing.end() ) ), 0 );
    ProgressFile file( progress, "" );
    EXPECT_NE( file.m_data.status, 0u );
    EXPECT_NE( file.m_data.status, static_cast<unsigned>( ProgressSucceeded ) );
    EXPECT_EQ( run( { "upload", "x" } ), 1 );
    EXPECT_EQ( run( { "download", "p", "u", "not-a-hash", "h" } ), 1 );
}

}  // namespace

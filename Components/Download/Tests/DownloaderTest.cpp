// DownloaderTest.cpp - whole download runs against the stub server: statuses, files and records.

#include "Download/Downloader.h"

#include <cctype>
#include <cstring>
#include <fstream>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "Config/MockAppConfig.h"
#include "Cryptosystem/FileSignatures.h"
#include "Cryptosystem/HashAlgorithms.h"
#include "Cryptosystem/Tests/ScopedDataProtection.h"
#include "FetchTestServers.h"
#include "Foundation/Fnv1a.h"
#include "Foundation/HostName.h"
#include "Foundation/StringHelpers.h"
#include "Foundation/StringUtilities.h"
#include "Runtime/Cryptosystem.h"
#include "Runtime/Posix/ThreadModel.h"
#include "TestSupport/CapturedLog.h"

namespace fs = boost::filesystem;

namespace {

// The stub server's body of /file?size=N, as a file's bytes.
std::string StubBody( std::size_t size ) {
    std::string body;
    for ( std::size_t i = 0; i < size; ++i ) {
        body.push_back( static_cast<char>( i % 256 ) );
    }
    return body;
}

}  // namespace

class DownloaderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_files = new FetchTestFolder;
        s_server = new StubServer( "http", { "--files", s_files->Path() } );
    }

    static void TearDownTestSuite() {
        delete s_server;
        delete s_files;
    }

    DownloaderTest() {
        std::string const body = StubBody( 5000 );
        StringToFile( body, fs::path( m_folder / "expected" ) );
        m_hash =
            GetFileHash( GetFileContentHash(), *KorvelCryptosystem(), m_folder / "expected", 0 );
    }

    ~DownloaderTest() override { SetFQDN( "" ); }

    std::unique_ptr<Downloader> Make( std::string const& url,
                                      std::string const& hash,
                                      std::string const& progress = "progress_42",
                                      std::string const& output = "",
                                      int limit = 2 ) {
        return std::make_unique<Downloader>( m_threadModel, m_config, URLAuthMap(),
                                             m_folder / progress, url, hash, m_folder / "peers",
                                             false, false, m_downloads, output, limit );
    }

    ProgressFileStatus StoredStatus( std::string const& progress = "progress_42" ) {
        ProgressFile file( m_folder / progress, "" );
        return static_cast<ProgressFileStatus>( file.m_data.status );
    }

    static FetchTestFolder* s_files;
    static StubServer* s_server;
    ScopedDataProtection m_protection;
    FetchTestFolder m_folder;
    std::string m_downloads = m_folder / "downloads";
    Posix::ThreadModel m_threadModel;
    MockAppConfig m_config;
    std::string m_hash;
};

FetchTestFolder* DownloaderTest::s_files = nullptr;
StubServer* DownloaderTest::s_server = nullptr;

TEST_F( DownloaderTest, FetchedFileIsNamedByHashAndRecorded ) {
    std::string const url =
        "http://user:secret@127.0.0.1:" + std::to_string( s_server->Port() ) + "/file?size=5000";
    CapturedLog log;
    std::string upper = m_hash;
    for ( char& c : upper ) {
        c = static_cast<char>( std::toupper( static_cast<unsigned char>( c ) ) );
    }
    Make( url, upper )->Run();  // the target hash is compared ignoring case
    EXPECT_EQ( ProgressSucceeded, StoredStatus() );
    EXPECT_TRUE( fs::exists( fs::path( m_downloads ) / m_hash ) );
    EXPECT_FALSE( fs::exists( fs::path( m_downloads ) / "concurrent_download0.lock" ) );
    EXPECT_TRUE( fs::is_empty( fs::path( m_downloads ) / "tmp" ) );
    std::string const record =
        FileToString( fs::path( m_downloads ) / "DownloadAttempts" / "42.json" );
    EXPECT_NE( std::string::npos, record.find( "\"package_file_id\" : 42" ) ) << record;
    EXPECT_NE( std::string::npos, record.find( "\"target_hash\" : \"" + m_hash + "\"" ) );
    EXPECT_NE( std::string::npos, record.find( "127.0.0.1" ) );
    EXPECT_EQ( std::string::npos, record.find( "secret" ) ) << record;
    EXPECT_FALSE( log.Contains( "secret" ) );
    EXPECT_TRUE( log.Contains( "Finished with status 200 (SUCCESS) for URL " ) );
}

TEST_F( DownloaderTest, FailuresEndWithTheirStatus ) {
    std::string const port = std::to_string( s_server->Port() );
    std::string const good = "http://127.0.0.1:" + port + "/file?size=5000";

    struct Case {
        std::string url;
        std::string hash;
        int limit;
        ProgressFileStatus status;
        char const* line;
    } const cases[] = {
        { good, std::string( 62, '0' ) + "ff", 2, ProgressHashMismatch,
          "Hash mismatch! FileHash=" },
        { good, "0", 0, ProgressNoLockSlot, "Failed to obtain lock file for " },
        { "file:///etc/passwd", "0", 2, ProgressLocationRefused,
          "Download requested for invalid / disallowed location: " },
        { "http://127.0.0.1:" + port + "/missing", "0", 2, ProgressFetchFailed,
          "Failed fetching file" },
        { "\\\\no-such-host.invalid\\share\\a", "0", 2, ProgressUnexpectedError,
          "Unexpected error running download: " },
    };

    int id = 100;
    for ( Case const& c : cases ) {
        std::string const progress = "progress_" + std::to_string( ++id );
        CapturedLog log;
        Make( c.url, c.hash, progress, "", c.limit )->Run();
        EXPECT_EQ( c.status, StoredStatus( progress ) ) << c.url;
        EXPECT_TRUE( log.Contains( c.line ) ) << c.url;
        EXPECT_TRUE( log.Contains( "(FAILURE)" ) ) << c.url;
    }
    EXPECT_FALSE( fs::exists( fs::path( m_downloads ) / ( std::string( 62, '0' ) + "ff" ) ) );
}

TEST_F( DownloaderTest, OnlyHashShapedTargetHashesAreAccepted ) {
    // A refused hash never reaches a peer URL, a file name or the download folder.
    std::string const url = s_server->URL( "/file?size=5000" );
    std::string const digits( 64, 'a' );
    char const* const refused[] = {
        "00ff",  // too short
        "../../../etc/passwd",
        "a?b",
        " 0",
        "00",  // only "0" means none
        "g000000000000000000000000000000000000000000000000000000000000000",
        "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/",
        "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",  // 65 digits
    };
    for ( char const* hash : refused ) {
        SCOPED_TRACE( hash );
        EXPECT_THROW( Make( url, hash ), DetailedException );
    }
    EXPECT_THROW( Make( url, digits + std::string( 1, '\0' ) ), DetailedException );
    EXPECT_FALSE( fs::exists( m_downloads ) );

    struct Case {
        std::string hash;
        bool target;
    } const accepted[] = {
        { "", false },
        { "0", false },
        { digits, true },
        { "ABCDEF0123456789" + std::string( 48, 'F' ), true },
    };
    for ( Case const& c : accepted ) {
        SCOPED_TRACE( c.hash );
        EXPECT_EQ( c.target, Make( url, c.hash )->HasTargetHash() );
    }
}

TEST_F( DownloaderTest, WithoutTargetHashASecondRunFindsTheFileAlreadyThere ) {
    std::string const url = s_server->URL( "/file?size=5000" );
    {
        CapturedLog log;
        Make( url, "0", "progress_1" )->Run();
        EXPECT_EQ( ProgressSucceeded, StoredStatus( "progress_1" ) );
        EXPECT_TRUE( log.Contains( "Skipped target hash verification." ) );
    }
    EXPECT_TRUE( fs::exists( fs::path( m_downloads ) /
                             ( std::to_string( Fnv1aLow32( url ) ) + ".modified" ) ) );
    std::string const record =
        FileToString( fs::path( m_downloads ) / "DownloadAttempts" / "1.json" );
    EXPECT_EQ( std::string::npos, record.find( "target_hash" ) );

    CapturedLog log;
    Make( url, "", "progress_2" )->Run();
    EXPECT_EQ( ProgressSucceeded, StoredStatus( "progress_2" ) );
    EXPECT_TRUE( log.Contains( "File already downloaded. Marking finished; progress file id=" ) );
    ProgressFile second( m_folder / "progress_2", "" );
    EXPECT_EQ( 5000u, second.m_data.bytesRead );
    EXPECT_EQ( m_hash, second.m_data.hash );

    // An output path that already exists: the copy of the kept file fails.
    std::string const output = m_folder / "out.bin";
    StringToFile( std::string( "old" ), fs::path( output ) );
    Make( url, "", "progress_3", output )->Run();
    EXPECT_EQ( ProgressUnexpectedError, StoredStatus( "progress_3" ) );
    EXPECT_EQ( "old", FileToString( fs::path( output ) ) );
}

// A cache file naming something other than a hash never leads outside the download folder.
TEST_F( DownloaderTest, RecordedHashThatIsNoHashIsIgnored ) {
    std::string const victim = m_folder / "victim";
    StringToFile( std::string( "keep me" ), fs::path( victim ) );
    std::string const url = s_server->URL( "/file?size=5000" );
    fs::create_directories( m_downloads );
    // The stub's Last-Modified time, so the cache counts as current.
    StringToFile( std::string( "1445412480\n../victim\n" ),
                  fs::path( m_downloads ) / ( std::to_string( Fnv1aLow32( url ) ) + ".modified" ) );
    Make( url, "0" )->Run();
    EXPECT_EQ( ProgressSucceeded, StoredStatus() );
    EXPECT_EQ( "keep me", FileToString( fs::path( victim ) ) );
    EXPECT_TRUE( fs::exists( fs::path( m_downloads ) / m_hash ) );
}

TEST_F( DownloaderTest, DestinationWithRightHashIsKeptAndRunsDoNotOverlap ) {
    fs::create_directories( m_downloads );
    StringToFile( StubBody( 5000 ), fs::path( m_downloads ) / m_hash );
    CapturedLog log;
    auto downloader = Make( s_server->URL( "/file?size=5000" ), m_hash );
    downloader->Run();
    EXPECT_EQ( ProgressSucceeded, StoredStatus() );
    EXPECT_TRUE( log.Contains( "Skipping rename: file already exists with correct hash: " ) );
    std::string const temp = downloader->TemporaryPath();
    EXPECT_TRUE( fs::exists( temp ) );
    downloader.reset();
    EXPECT_FALSE( fs::exists( temp ) );

    // A second run at once leaves the first run's status alone.
    log.Clear();
    Make( "file:///refused", m_hash )->Run();
    EXPECT_TRUE( log.Contains( "Progress file is recently modified" ) );
    EXPECT_EQ( ProgressSucceeded, StoredStatus() );
}

TEST_F( DownloaderTest, OutputPathIsCheckedAndWritten ) {
    fs::create_directories( m_downloads );
    std::string const url = s_server->URL( "/file?size=5000" );
    EXPECT_THROW(
        {
            try {
                Make( url, m_hash, "progress_42", m_downloads + "/x.bin" );
            } catch ( DetailedException const& e ) {
                EXPECT_NE( nullptr, std::strstr( e.what(),
                                                 "Not allowed to specify explicit "
                                                 "output file path inside the download "
                                                 "folder: " ) );
                throw;
            }
        },
        DetailedException );
    EXPECT_THROW( Make( url, m_hash, "progress_42", m_folder / "none/x.bin" ), DetailedException );
    std::string const output = m_folder / "out.bin";
    Make( url, m_hash, "progress_42", output )->Run();
    EXPECT_EQ( ProgressSucceeded, StoredStatus() );
    EXPECT_EQ( StubBody( 5000 ), FileToString( fs::path( output ) ) );
    EXPECT_FALSE( fs::exists( fs::path( m_downloads ) / "DownloadAttempts" ) );
}

TEST_F( DownloaderTest, PeerServerNamingThisComputerServesTheFile ) {
    StringToFile( StubBody( 5000 ), fs::path( s_files->Path() ) / m_hash );
    SetFQDN( "me.example" );
    std::string const port = std::to_string( s_server->Port() );
    StringToFile( "http://elsewhere.invalid:" + port + "/files\r\n\r\nhttp://ME.example:" + port +
                      "/files \n",
                  fs::path( m_folder / "peers" ) );
    CapturedLog log;
    auto downloader = Make( s_server->URL( "/missing" ), m_hash );
    downloader->Run();
    EXPECT_EQ( ProgressSucceeded, StoredStatus() );
    EXPECT_EQ( "http://127.0.0.1:" + port + "/files/" + m_hash, downloader->URL() );
    EXPECT_TRUE( log.Contains( "Curl: Detected loopback. Rewrote peer server URL: " ) );
    EXPECT_TRUE( log.Contains( "Curl: URI is NOT accessible from peer " ) );
    EXPECT_TRUE( fs::exists( fs::path( m_downloads ) / m_hash ) );

    StringToFile( std::string(), fs::path( m_folder / "peers" ) );
    log.Clear();
    auto again = Make( s_server->URL( "/file?size=5000" ), m_hash, "progress_43" );
    EXPECT_FALSE( again->MaybeRewriteDownloadURLToPeerServer() );
    EXPECT_TRUE( log.Contains( "Ignoring invalid peer hosts file: " ) );
}

TEST( DownloaderRewriteTest, UploadHostNamingThisComputerBecomesLoopback ) {
    struct Case {
        char const* url;
        char const* rewritten;
    } const cases[] = {
        { "https://Me.Example:8443/a/b?c", "https://127.0.0.1:8443/a/b?c" },
        { "http://me.example/x", "http://127.0.0.1/x" },
        { "http://me.example", "http://127.0.0.1" },
        { "http://me.example.org/x", "http://me.example.org/x" },
        { "ftp://me.example/x", "ftp://me.example/x" },
        { "http://other/me.example", "http://other/me.example" },
    };

    for ( Case const& c : cases ) {
        std::string url = c.url;
        EXPECT_EQ( std::string( c.url ) != c.rewritten,
                   Downloader::RewriteIfUploadHostIsMyself( url, "me.example" ) );
        EXPECT_EQ( c.rewritten, url );
    }
}

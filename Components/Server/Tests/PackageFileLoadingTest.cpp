// PackageFileLoadingTest.cpp - the package-loading pass over a real database: the real downloader
// program fetching agents' URLs from python3 HTTP servers on 127.0.0.1 (and refusing private
// targets the white list does not name exactly), finished files checked and loaded into the
// chunk collection, download bookkeeping, and the checking pass.

#include <sys/stat.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "Download/DownloadProgress.h"
#include "Download/ProgressFile.h"
#include "Foundation/StringHelpers.h"
#include "Foundation/StringUtilities.h"
#include "Server/Tests/ChunkHandlerTestSupport.h"
#include "Server/Tests/FileServiceTestSupport.h"
#include "TestSupport/CapturedLog.h"
#include "TestSupport/Eventually.h"
#include "TestSupport/PipedChild.h"

namespace fs = boost::filesystem;

namespace {

using ChunkServiceTesting::ChunkHandlerTest;

// Serves the folder on 127.0.0.1; "/redirect/<name>" answers with a redirect to the same port by
// the name "localhost".
constexpr char kServer[] = R"(
import http.server, os, sys
os.chdir(sys.argv[1])
class Handler(http.server.SimpleHTTPRequestHandler):
    def redirected(self):
        if not self.path.startswith('/redirect/'):
            return False
        self.send_response(302)
        self.send_header('Location', 'http://localhost:%d/%s' % (self.server.server_port, self.path[10:]))
        self.end_headers()
        return True
    def do_GET(self):
        if not self.redirected():
            super().do_GET()
    def do_HEAD(self):
        if not self.redirected():
            super().do_HEAD()
server = http.server.HTTPServer(('127.0.0.1', 0), Handler)
print('Serving HTTP on 127.0.0.1 port %d now' % server.server_port, flush=True)
server.serve_forever()
)";

// The content hash as python3's hashlib gives it.
std::string Sha256Of( std::string const& path ) {
    std::string const command = "python3 -c \"import hashlib,sys; print(hashlib.sha256(open(sys.argv[1],'rb')"
                                ".read()).hexdigest())\" '" +
                                path + "'";
    std::unique_ptr<FILE, int ( * )( FILE* )> pipe( popen( command.c_str(), "r" ), pclose );
    char line[128] = {};
    return fgets( line, sizeof line, pipe.get() ) != nullptr ? TrimWhiteSpace( line ) : std::string();
}

class PackageFileLoadingTest : public ChunkHandlerTest {
protected:
    PackageFileLoadingTest() : ChunkHandlerTest( KORVEL_KDOWNLOADER_PROGRAM ) {
        // Progress files are dated by the real clock.
        CStandardClock real;
        m_handlerClock.Advance( ( real.Now() - m_handlerClock.Now() ).Seconds() );
        MakeHandler();
    }

    ~PackageFileLoadingTest() override {
        m_handler.reset();
    }

    std::string Serve() {
        fs::create_directories( Served() );
        m_http = std::make_unique<PipedChild>( "python3",
                                               std::vector<std::string>{ "-u", "-c", kServer, Served().string() },
                                               PipedChild::Options{} );
        return MySplit( m_http->ReadLineAfter( " port " ), " " ).front();
    }

    fs::path Served() const { return m_folder.GetPath() / "served"; }

    long AddWhiteListed( std::string const& url ) {
        std::string const hash = url.rfind( "regex:", 0 ) == 0
                                     ? std::string( "null" )
                                     : Quoted( URLHashCreator::CreateSHA504HashString( url ) );
        Run( "insert into white_listed_urls ( url, chunk_id ) values ( " + Quoted( url ) + ", " +
             hash + " )" );
        return std::stol( RowsFromOutside( "select max(id) from korvel.white_listed_urls" ).front() );
    }

    std::string One( std::string const& query ) {
        std::vector<std::string> const rows = RowsFromOutside( query );
        return rows.empty() ? std::string( "<none>" ) : rows.front();
    }

    // One pass, then another once every download it started has ended.
    void PassesUntilDownloaded( std::vector<std::string> const& urls ) {
        m_handler->LoadPackageFiles( true, "srv", m_stop );
        for ( std::string const& url : urls ) {
            ASSERT_TRUE( Eventually( [&] { return !m_runner.IsDownloading( url ); } ) );
        }
        m_handler->LoadPackageFiles( true, "srv", m_stop );
    }

    unsigned ProgressStatus( unsigned packageFileId ) {
        Potential<DownloadProgressData> const p = MaybeGetDownloadProgress(
            DownloadFolder() + "/DownloadProgress_" + std::to_string( packageFileId ) );
        return p.Exists() ? p.Get().status : 0;
    }

    std::unique_ptr<PipedChild> m_http;
    bool m_cryptosystem = StartFileServiceCryptosystem();
};

TEST_F( PackageFileLoadingTest, AgentsURLOfAnExactlyWhiteListedHostIsFetchedLoadedAndServed ) {
    std::string const port = Serve();
    std::string content;
    for ( int i = 0; i < 20000; ++i ) {
        content += std::to_string( i * 7919 ) + ",";
    }
    StringToFile( content, ( Served() / "tool.bin" ).string() );
    std::string const url = "http://127.0.0.1:" + port + "/tool.bin";
    AddWhiteListed( url );

    // An agent asks for the URL's chunk before there is a download of it.
    std::vector<std::uint8_t> const hash = URLHash( url, 63 );
    DownloadChunkID const urlChunk( AsRange( hash ) );
    ProvideChunkMessage const early = m_handler->ProvideURLChunk( urlChunk, m_handlerClock.Now() );
    std::string const earlyText( early.data.begin(), early.data.end() );
    EXPECT_NE( earlyText.find( "URLValidatedButNotYetAvailable" ), std::string::npos );

    PassesUntilDownloaded( { url } );
    std::string const pfid = One( "select id from korvel.package_files" );
    EXPECT_EQ( ProgressStatus( std::stoul( pfid ) ), 200u );
    std::string const sha = Sha256Of( ( Served() / "tool.bin" ).string() );
    ASSERT_EQ( sha.size(), 64u );
    EXPECT_EQ( FileToString( DownloadFolder() + "/" + sha ), content );

    // Recorded for this server and, as it holds the baton, for the cluster.
    std::string const dlid = One( "select dlid from korvel.server_package_files where server_name = 'srv'" );
    EXPECT_FALSE( IsErrorDLID( dlid ) );
    EXPECT_EQ( One( "select download_identifier from korvel.package_files" ), dlid );
    EXPECT_EQ( One( "select lower( hash ) || '|' || size from korvel.package_files" ),
               sha + "|" + std::to_string( content.size() ) );
    EXPECT_TRUE( m_handler->ChunkCollectionHasDLID( dlid ) );
    EXPECT_NE( One( "select total_chunk_count from korvel.chunk_totals" ), "<none>" );

    // Agents now get the URL's download and its chunks.
    m_handlerClock.Advance( RequestFileChunksHandler::kUnknownURLHashSeconds + 1 );
    DownloadIdentifier identifier;
    std::istringstream( dlid ) >> identifier;
    ProvideChunkMessage const answer = m_handler->ProvideURLChunk( urlChunk, m_handlerClock.Now() );
    std::string const answerText( answer.data.begin(), answer.data.end() );
    EXPECT_EQ( answerText.find( "URLValidatedButNotYetAvailable" ), std::string::npos );
    EXPECT_NE( answerText.find( url ), std::string::npos );
    std::vector<DownloadChunkID> const chunks = ChunksOf( identifier );
    ASSERT_FALSE( chunks.empty() );
    EXPECT_FALSE( m_handler->ProvideChunk( chunks.front(), m_handlerClock.Now() ).data.empty() );

    // A later pass finds nothing to fetch.
    m_handler->LoadPackageFiles( true, "srv", m_stop );
    EXPECT_FALSE( m_runner.IsDownloading( url ) );
}

TEST_F( PackageFileLoadingTest, PrivateTargetsAreRefusedUnlessAnExactEntryNamesTheHost ) {
    std::string const port = Serve();
    StringToFile( "private bytes\n", ( Served() / "a.txt" ).string() );
    std::string const base = "http://127.0.0.1:" + port;
    struct Case {
        std::string url;
        std::string whiteList;
        bool agentRequested;
        unsigned status;
    };
    Case const cases[] = {
        // Made from an expression's match: an agent could name any host.
        { base + "/a.txt?1", "regex:http://127\\.0\\.0\\.1:.*", true, ProgressLocationRefused },
        // The host is named exactly, but the redirect leads to another name of a private address.
        { base + "/redirect/a.txt", base + "/redirect/a.txt", true, ProgressFetchFailed },
        { base + "/a.txt?2", base + "/a.txt?2", true, ProgressSucceeded },
        // An administrator's own package may fetch from anywhere, redirects included.
        { base + "/redirect/a.txt?3", "", false, ProgressSucceeded },
    };
    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.url );
        Run( "delete from white_listed_urls_packages; delete from server_package_files; "
             "delete from packages_package_files; delete from package_files; delete from "
             "packages; update white_listed_urls set deleted_flag = 1" );
        long entry = 0;
        if ( !c.whiteList.empty() ) {
            entry = AddWhiteListed( c.whiteList );
        }
        m_handler->WhiteListForTesting().Refresh();
        if ( c.agentRequested ) {
            ASSERT_TRUE( m_handler->AddURLPackage( c.url, unsigned( entry ), 0 ) );
        } else {
            Run( "insert into packages ( name ) values ( 'admin' ); insert into package_files ( "
                 "source ) values ( " +
                 Quoted( c.url ) +
                 " ); insert into packages_package_files ( package_id, package_file_id, "
                 "file_name ) select max( p.id ), max( f.id ), 'a.txt' from packages p, "
                 "package_files f" );
        }
        PassesUntilDownloaded( { c.url } );
        unsigned const pfid = std::stoul( One( "select max(id) from korvel.package_files" ) );
        EXPECT_EQ( ProgressStatus( pfid ), c.status );
    }
}

TEST_F( PackageFileLoadingTest, LoadingChecksSizeAndHashAndRecordsEveryOutcome ) {
    std::string const good = "good file content";
    std::string const goodPath = m_folder.GetPath().string() + "/good";
    StringToFile( good, goodPath );
    std::string const goodHash = Sha256Of( goodPath );
    std::string const other = std::string( 64, 'a' );
    struct Case {
        std::string name;
        std::string hash;
        std::string content;  // placed under the hash; "-" for none
        std::uint64_t size;
        std::string hint;
        std::string result;  // "" for an identifier
        bool kept;
    };
    Case const cases[] = {
        { "good", goodHash, good, good.size(), "", "", true },
        { "missing", other, "-", 5, "", "ERROR: File missing", false },
        { "missing with an error hint", other, "-", 5, "Error: earlier", "Error: earlier", false },
        { "wrong size", other, "12345", 6, "", "ERROR: File size mismatch", false },
        { "wrong hash", other, "12345", 5, "", "ERROR: Hash mismatch", false },
        { "slash", "../" + other, "-", 5, "", "ERROR: File missing", false },
        { "dots", "..", "-", 5, "", "ERROR: File missing", false },
        { "empty hash", "", "-", 5, "", "ERROR: Assertion failed: !hash.empty()", false },
        { "no size", other, "-", 0, "", "ERROR: Assertion failed: size > 0", false },
    };
    unsigned id = 0;
    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.name );
        ++id;
        Run( "insert into package_files ( id ) values ( " + std::to_string( id ) + " )" );
        std::string const path = DownloadFolder() + "/" + c.hash;
        if ( c.content != "-" ) {
            StringToFile( c.content, path );
        }
        std::string const r = m_handler->LoadPackageFile( id, c.hash, c.size, c.hint, "srv", false );
        if ( c.result.empty() ) {
            EXPECT_FALSE( IsErrorDLID( r ) ) << r;
            EXPECT_TRUE( m_handler->ChunkCollectionHasDLID( r ) );
        } else {
            EXPECT_EQ( r, c.result );
        }
        EXPECT_EQ( fs::exists( path ) && c.content != "-", c.kept );
        EXPECT_EQ( One( "select dlid || '|' || status from korvel.server_package_files where "
                        "package_file_id = " +
                        std::to_string( id ) ),
                   r + "|200" );
    }
    // Nothing was left behind: no staging copy in the download folder.
    for ( fs::directory_iterator i( DownloadFolder() ), end; i != end; ++i ) {
        EXPECT_EQ( i->path().filename().string().rfind( "Staging_", 0 ), std::string::npos );
    }
    // A file the collection holds is not read again.
    fs::remove( DownloadFolder() + "/" + goodHash );
    EXPECT_FALSE( IsErrorDLID( m_handler->LoadPackageFile( 1, goodHash, good.size(), "", "srv", false ) ) );
}

TEST_F( PackageFileLoadingTest, CheckingPassReloadsWhatTheCollectionLacks ) {
    std::string const content = "reloaded content";
    std::string const path = m_folder.GetPath().string() + "/f";
    StringToFile( content, path );
    std::string const hash = Sha256Of( path );
    Run( "insert into packages ( name ) values ( 'p' ); insert into package_files ( id, hash, "
         "size ) values ( 1, " +
         Quoted( hash ) + ", " + std::to_string( content.size() ) +
         " ); insert into package_files ( id, hash, size ) values ( 2, 'abc', 3 ); "
         "insert into server_package_files ( server_name, package_file_id, dlid ) values "
         "( 'srv', 1, " +
         Quoted( IdentifierText( 'q' ) ) + " ), ( 'srv', 2, 'ERROR: File missing' )" );
    StringToFile( content, DownloadFolder() + "/" + hash );
    m_handler->CheckPackageFiles( false, "srv", m_stop );
    std::string const dlid =
        One( "select dlid from korvel.server_package_files where package_file_id = 1" );
    EXPECT_FALSE( IsErrorDLID( dlid ) );
    EXPECT_TRUE( m_handler->ChunkCollectionHasDLID( dlid ) );
    // Recorded errors are not retried here.
    EXPECT_EQ( One( "select dlid from korvel.server_package_files where package_file_id = 2" ),
               "ERROR: File missing" );
}

// Reads through the handler's cache; after the first read of the file named by the hash, another
// writer replaces that file's bytes, as a download finishing again would.
class RewrittenAfterFirstRead : public FileBufferCache {
public:
    RewrittenAfterFirstRead( Clock const& clock, std::string const& name, std::string const& bytes )
        : m_inner( clock ), m_name( name ), m_bytes( bytes ) {}

    void Close( fs::path const& path ) override { m_inner.Close( path ); }

    void CloseAll() override { m_inner.CloseAll(); }

    Interval<AbsoluteTime> NextCleaning() const override { return m_inner.NextCleaning(); }

    void Clean( AbsoluteTime now ) override { m_inner.Clean( now ); }

    void SetHowLongToHoldOpen( Interval<TimeDifference> holdOpen ) override {
        m_inner.SetHowLongToHoldOpen( holdOpen );
    }

    void ReadFileSegment( Range<std::uint8_t*> out,
                          fs::path const& path,
                          std::uint64_t offset,
                          bool readWrite ) override {
        m_inner.ReadFileSegment( out, path, offset, readWrite );
        if ( path.filename().string() == m_name && !m_done ) {
            m_done = true;
            m_inner.Close( path );
            StringToFile( m_bytes, path.string() );
        }
    }

    void WriteFileSegment( Range<std::uint8_t const*> data,
                           fs::path const& path,
                           std::uint64_t offset,
                           bool truncate ) override {
        m_inner.WriteFileSegment( data, path, offset, truncate );
    }

private:
    StreamFileBufferCache m_inner;
    std::string m_name;
    std::string m_bytes;
    bool m_done = false;
};

TEST_F( PackageFileLoadingTest, ServedBytesAreTheBytesHashedWhateverHappensToTheFileMeanwhile ) {
    std::string const content = "the bytes that were checked";
    std::string const path = m_folder.GetPath().string() + "/c";
    StringToFile( content, path );
    std::string const hash = Sha256Of( path );
    RewrittenAfterFirstRead cache( m_handlerClock, hash, std::string( content.size(), 'X' ) );
    m_packageFileCache = &cache;
    MakeHandler();
    Run( "insert into package_files ( id ) values ( 1 )" );
    StringToFile( content, DownloadFolder() + "/" + hash );
    std::string const r = m_handler->LoadPackageFile( 1, hash, content.size(), "", "srv", false );
    ASSERT_FALSE( IsErrorDLID( r ) ) << r;
    std::vector<DownloadStatus> const loaded = m_handler->StatusOfCompleteDownloads();
    ASSERT_EQ( loaded.size(), 1u );
    EXPECT_EQ( FileToString( loaded.front().dataFilePath.string() ), content );
    m_handler.reset();
}

TEST_F( PackageFileLoadingTest, FilePlacedUnderItsHashIsLoadedByTheNextPass ) {
    std::string const content = "uploaded package file";
    std::string const path = m_folder.GetPath().string() + "/u";
    StringToFile( content, path );
    std::string const hash = Sha256Of( path );
    Run( "insert into packages ( id, name ) values ( 1, 'p' ); insert into package_files ( id, "
         "hash, size ) values ( 1, " +
         Quoted( hash ) + ", " + std::to_string( content.size() ) +
         " ), ( 2, " + Quoted( std::string( 64, 'e' ) ) +
         ", 5 ); insert into packages_package_files ( package_id, package_file_id ) values ( 1, "
         "1 ), ( 1, 2 )" );
    // Not there yet: nothing is recorded, so a later placement still counts.
    m_handler->LoadPackageFiles( false, "srv", m_stop );
    EXPECT_EQ( CountFromOutside( "server_package_files" ), 0 );
    StringToFile( content, DownloadFolder() + "/" + hash );
    m_handler->LoadPackageFiles( false, "srv", m_stop );
    std::string const dlid =
        One( "select dlid from korvel.server_package_files where package_file_id = 1" );
    EXPECT_FALSE( IsErrorDLID( dlid ) ) << dlid;
    EXPECT_TRUE( m_handler->ChunkCollectionHasDLID( dlid ) );
    EXPECT_EQ( CountFromOutside( "server_package_files" ), 1 );
}

}  // namespace

// DownloadManagerURLTest.cpp - URL requests of local programs: their statuses through every
// stage, the mapping chunks that answer them, cancelling, and the request history file.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "Client/ActionEvaluationInterface.h"
#include "Client/Downloads/DownloadManager.h"
#include "Client/Downloads/UrlRequestHistory.h"
#include "Client/Questions/HashedString.h"
#include "Cryptosystem/HashAlgorithms.h"
#include "Cryptosystem/KorvelCryptosystemStartup.h"
#include "Download/FileBufferCache.h"
#include "Download/URLHashCreator.h"
#include "DownloadManagerTestSupport.h"
#include "Foundation/TempFiles.h"
#include "Messages/ProvidedURLChunk.h"
#include "Messages/StringHashMessage.h"
#include "Messages/Tests/SigningKey.h"
#include "Network/ConnectionFactory.h"
#include "Network/Posix/PosixNetwork.h"
#include "Network/Posix/Sockets.h"
#include "Runtime/Clock.h"
#include "Runtime/Posix/ChildProcess.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/SimulatedClock.h"
#include "Runtime/StopEvent.h"
#include "TestSupport/CapturedLog.h"
#include "Topology/NetworkConfig.h"

namespace fs = boost::filesystem;

using DownloadTesting::WriteFile;

namespace {

AbsoluteTime const kNow( 800000000 );
std::string const kURL = "http://files.example/tool.zip";

using Bytes = std::vector<unsigned char>;

// The node around the manager: no peers, and the string reports it is handed.
class RecordingOutput : public DownloadTesting::PeerlessOutput {
public:
    void ProcessStringReport( StringHashMessage const& message ) override {
        reports.push_back( message );
    }

    std::vector<StringHashMessage> reports;
};

// The identifier the server would publish for the URL's content.
DownloadIdentifier Published( std::uint64_t size ) {
    Bytes root( 64, 0x5a );
    return DownloadIdentifier( "0123abcd", "SHA-512", DownloadChunkID( AllAsArray( root ) ),
                               { size } );
}

class DownloadManagerURLTest : public ::testing::Test {
protected:
    DownloadManagerURLTest() { Make(); }

    ~DownloadManagerURLTest() override { manager.reset(); }

    void Make() {
        manager.reset();
        manager = std::make_unique<DownloadManager>( threadModel, clock, cache, Folder(),
                                                     nodeSchedule, output, stop, config, 1,
                                                     evaluation, factory, &key.Public() );
        manager->SetSpaceQueryForTesting( [this]( std::string const& ) { return freeSpace; } );
    }

    std::string Folder() const { return temp.GetPath().string() + "/Downloads"; }

    std::string Target( std::string const& name ) const {
        return temp.GetPath().string() + "/" + name;
    }

    std::string History() const { return manager->LogsFolder() + "UrlRequestHistory"; }

    void SetSigning( bool on ) { config.providedURLChunkAPIVersion.Set( on ? 2 : 0 ); }

    // The mapping download of the URL as the chunk collection would have started it.
    DownloadIdentifier StartMapping( std::string const& url ) {
        DownloadIdentifier const mapping =
            manager->MakeMappingDLID( manager->MakeMappingChunkID( url ) );
        AbsoluteTime const end = clock.Now() + TimeDifference( 3600 );
        manager->CollectionForTesting().StartDownload( mapping, 0, { end, end } );
        return mapping;
    }

    Bytes Unsigned( std::string const& text, DownloadIdentifier const& id ) {
        Bytes buffer( 65536 );
        SplitRange<std::uint8_t*> out = SerializeURLChunkNoSig(
            AllAsArray( buffer ), text, id, clock.Now() + TimeDifference( 3600 ) );
        buffer.resize( out.Fore().size() );
        return buffer;
    }

    Bytes Signed( std::string const& url, std::string const& text, DownloadIdentifier const& id ) {
        Bytes const chunkID = URLHashCreator::CreateSHA496Hash( AsOctets( url ) );
        Bytes buffer( 65536 );
        SplitRange<std::uint8_t*> out = SerializeURLChunkWithSig(
            AllAsArray( buffer ), AllAsArray( chunkID ), text, id,
            clock.Now() + TimeDifference( 3600 ), key.Signer(), ProvidedURLChunkAPIVersions::V2 );
        buffer.resize( out.Fore().size() );
        return buffer;
    }

    // The server's answer for the URL: text is the URL for a mapping, else the error text.
    void Answer( std::string const& url,
                 std::string const& text,
                 DownloadIdentifier const& id = DownloadIdentifier() ) {
        Bytes const data = Unsigned( text, id );
        manager->UpdateMappingCache( manager->MakeMappingChunkID( url ), AllAsArray( data ),
                                     URLChunkSource::Server );
    }

    bool Wanted( DownloadIdentifier const& id, std::string const& path ) {
        return evaluation.GetFileWantedPaths( id ).count( path ) != 0;
    }

    // The listing, which reads for all requests at once, answers each as asking for it alone.
    void ExpectListingAsSingleStatuses( std::size_t rows ) {
        std::vector<std::vector<std::string>> const listing = manager->GetURLStatuses();
        EXPECT_EQ( rows, listing.size() );
        for ( std::vector<std::string> const& row : listing ) {
            SCOPED_TRACE( row[2] );
            std::string const path =
                row[2] == "[no download]" ? Target( "UrlRequestNoDownload" ) : row[2];
            EXPECT_EQ( manager->GetURLStatus( row[0], path ), row[3] );
        }
    }

    struct CryptosystemStarted {
        CryptosystemStarted() { DownloadTesting::InitializeOnce(); }
    } cryptosystemStarted;

    ScopedTempDir temp;
    Posix::ThreadModel threadModel;
    SimulatedClock clock{ kNow, MonotonicTime( 1000 ) };
    CStandardClock realClock;
    StopEvent stop;
    Posix::Network network{ threadModel, clock };
    NetworkConfig config{ clock, network, threadModel, temp.GetPath().string(),
                          Posix::MakeIP4SocketAddress( 127, 0, 0, 1, 1 ) };
    StreamFileBufferCache cache{ realClock };
    ActionEvaluationInterface evaluation{ DownloadTesting::SharedChildren(), threadModel, cache,
                                          temp.GetPath().string(),           true,        nullptr };
    MainWorkSchedule nodeSchedule{ clock, threadModel, 0, TimeDifference( 0 ),
                                   MainWorkSchedule::kNoCapacityLimit };
    RecordingOutput output;
    ConnectionFactory factory{ network, clock, threadModel, stop };
    SigningKey key;
    std::uint64_t freeSpace = 1ull << 40;
    std::unique_ptr<DownloadManager> manager;
};

}  // namespace

TEST_F( DownloadManagerURLTest, RequestIsRecordedReportedAndAskedFor ) {
    std::string const path = Target( "tool.zip" );
    EXPECT_EQ( "NotFound", manager->GetURLStatus( kURL, path ) );

    EXPECT_EQ( "Requesting", manager->AddURLWanted( kURL, path, false ) );
    EXPECT_EQ( "RequestingURL", manager->GetURLStatus( kURL, path ) );
    DownloadIdentifier const mapping =
        manager->MakeMappingDLID( manager->MakeMappingChunkID( kURL ) );
    EXPECT_TRUE( Wanted( mapping, path ) );
    EXPECT_EQ( "url", mapping.Name() );
    EXPECT_EQ( 63u, mapping.RootChunkID().size() );
    EXPECT_EQ( std::vector<std::uint64_t>{ 65024 }, mapping.PlaneSizes() );

    // The report to the server waits on the node schedule behind the manager's own items.
    WorkEvent event = nodeSchedule.WaitForWork( {} );
    EXPECT_EQ( -2.0, event.item.Priority() );
    event.item.GetWork()( event );
    ASSERT_EQ( 1u, output.reports.size() );
    StringHashMessage const& report = output.reports[0];
    EXPECT_EQ( HashedString::CalculateHash( kURL ), report.stringHash );
    EXPECT_EQ( kURL, report.text );
    EXPECT_EQ( 1u, report.parentHash );
    EXPECT_EQ( 1u, report.whatHash );
    EXPECT_EQ( 7u, report.ttl );

    // Whatever the URL, an existing target is done.
    WriteFile( path, "x" );
    EXPECT_EQ( "Completed", manager->GetURLStatus( "http://other.example/", path ) );
}

TEST_F( DownloadManagerURLTest, ErrorAnswersByAge ) {
    struct {
        char const* error;
        double age;
        char const* status;
    } const cases[] = {
        { "URLNotWhiteListed", 30, "ValidatingURL" },
        { "URLNotWhiteListed", 90, "URLNotWhiteListed" },
        { "DownloadFailed: 404", 30, "DownloadFailed: 404" },  // other texts at any age
        { "DownloadFailed: 404", 90, "DownloadFailed: 404" },
    };

    int n = 0;
    for ( auto const& c : cases ) {
        SCOPED_TRACE( std::string( c.error ) + " " + std::to_string( c.age ) );
        std::string const url = kURL + "?" + std::to_string( n++ );
        std::string const path = Target( "f" + std::to_string( n ) );
        manager->AddURLWanted( url, path, false );
        DownloadIdentifier const mapping = StartMapping( url );
        Answer( url, c.error );
        clock.SleepFor( TimeDifference( c.age ) );
        EXPECT_EQ( c.status, manager->GetURLStatus( url, path ) );
        // An old refusal gives the request up; anything else keeps it asking.
        Answer( url, c.error );
        bool const givenUp = c.age > 60 && std::string( c.error ) == "URLNotWhiteListed";
        EXPECT_EQ( !givenUp, Wanted( mapping, path ) );
        // A fresh error restarts the mapping download, so its chunk is asked for again.
        EXPECT_TRUE( manager->CollectionForTesting().HasDownload( mapping ) );
    }
    ExpectListingAsSingleStatuses( std::size( cases ) );
}

TEST_F( DownloadManagerURLTest, MappingMovesRequestsToTheRealDownload ) {
    freeSpace = 1000;
    // Same file name in two folders: one real download.
    std::string const first = Target( "a/tool.zip" );
    std::string const second = Target( "b/tool.zip" );
    std::string const probe = Target( "UrlRequestNoDownload" );
    manager->AddURLWanted( kURL, first, false );
    manager->AddURLWanted( kURL, second, true );
    DownloadIdentifier const mapping = StartMapping( kURL );

    Answer( kURL, kURL, Published( 1234 ) );
    DownloadIdentifier const real( "tool.zip", "SHA-512", Published( 1234 ).RootChunkID(),
                                   { 1234 } );
    EXPECT_TRUE( evaluation.GetFileWantedPaths( mapping ).empty() );
    EXPECT_EQ( ( std::set<std::string>{ first, second } ), evaluation.GetFileWantedPaths( real ) );
    EXPECT_EQ( "StartingDownload", manager->GetURLStatus( kURL, first ) );
    EXPECT_FALSE( manager->CheckZipFlag( first ) );
    EXPECT_TRUE( manager->CheckZipFlag( second ) );

    // Asking only whether the URL is there: nothing is downloaded.
    manager->AddURLWanted( kURL, probe, false );
    EXPECT_EQ( "URLIsAvailable(Size:1234)", manager->GetURLStatus( kURL, probe ) );
    std::vector<std::vector<std::string>> const rows = manager->GetURLStatuses();
    std::vector<std::vector<std::string>> const expected = {
        { kURL, "[no download]", "[no download]", "URLIsAvailable(Size:1234)" },
        { kURL, "tool.zip", first, "StartingDownload" },
        { kURL, "tool.zip", second, "StartingDownload" },
    };
    EXPECT_EQ( expected, rows );

    // Once the mapping expires, a path still waiting on the mapping download asks again.
    manager->AddURLWanted( kURL, Target( "c/tool.zip" ), false );
    clock.SleepFor( TimeDifference( 3601 ) );
    EXPECT_EQ( "RequestingURL", manager->GetURLStatus( kURL, Target( "c/tool.zip" ) ) );
}

TEST_F( DownloadManagerURLTest, AnswerNobodyHereAskedForIsOnlyKept ) {
    std::string const path = Target( "tool.zip" );
    manager->AddURLWanted( kURL, path, false );
    // The mapping download is wanted but not in the chunk collection: the chunk is not wanted.
    Answer( kURL, kURL, Published( 10 ) );
    DownloadIdentifier const mapping =
        manager->MakeMappingDLID( manager->MakeMappingChunkID( kURL ) );
    EXPECT_TRUE( Wanted( mapping, path ) );
    // Until the poll moves the path to the real download.
    EXPECT_EQ( "NotRequested", manager->GetURLStatus( kURL, path ) );
}

TEST_F( DownloadManagerURLTest, ProgressStatuses ) {
    struct {
        char const* progress;
        std::uint64_t free;
        bool requested;
        bool retired;
        char const* status;
    } const cases[] = {
        { "50 200\n", 1000, true, false, "Downloading(25%)" },
        { "50 200\n", 300, true, false, "Downloading(25%)LowDiskSpace" },
        { "0 200\n", 300, true, false, "NotEnoughDiskSpace" },
        { "50 200\n", 1000, false, true, "CanceledDownloading(25%)" },
        { "50 200\n", 1000, false, false, "NotRequestedDownloading(25%)" },
        { "200 200\n", 0, true, false, "Copying" },
        { "0 0\n", 0, true, false, "Copying" },  // no division by a zero total
        { "200 200\n", 0, false, true, "Deleted" },
        { "200 200\n", 0, false, false, "NotRequested" },
        { "garbage", 1000, true, false, "Downloading(0%)" },  // read as 0 of 1
        // Beyond 64 bits times 100.
        { "18446744073709551000 18446744073709551615\n", 1, true, false,
          "Downloading(99%)LowDiskSpace" },
        { nullptr, 1000, true, false, "StartingDownload" },
        { nullptr, 1000, false, true, "Deleted" },
        { nullptr, 1000, false, false, "NotRequested" },
    };

    int n = 0;
    for ( auto const& c : cases ) {
        SCOPED_TRACE( std::to_string( n ) );
        std::string const name = "file" + std::to_string( n++ );
        std::string const path = Target( name );
        manager->AddURLWanted( kURL, path, false );
        StartMapping( kURL );
        Answer( kURL, kURL, Published( 200 ) );
        DownloadIdentifier const real( name, "SHA-512", Published( 200 ).RootChunkID(), { 200 } );
        ASSERT_TRUE( Wanted( real, path ) );
        if ( !c.requested ) {
            evaluation.ClearFileWanted( real, path );
        }
        if ( c.retired ) {
            // A cancel records the real download as retired.
            evaluation.SetFileWanted( real, path );
            manager->ClearURLWanted( kURL, path );
        }
        std::string const progress = manager->LogsFolder() + "/" + name + ".progress";
        fs::remove( progress );
        if ( c.progress != nullptr ) {
            WriteFile( progress, c.progress );
        }
        freeSpace = c.free;
        EXPECT_EQ( c.status, manager->GetURLStatus( kURL, path ) );
    }
    // With one target delivered, one URL for every row and the progress files in one folder.
    WriteFile( Target( "file0" ), "done" );
    ExpectListingAsSingleStatuses( std::size( cases ) );
    EXPECT_EQ( "Completed", manager->GetURLStatuses()[0][3] );
}

TEST_F( DownloadManagerURLTest, ClearingRequests ) {
    std::string const path = Target( "tool.zip" );
    // Never requested: nothing to cancel, and a file there is not the request's to remove.
    WriteFile( path, "mine" );
    EXPECT_EQ( "NotFound", manager->ClearURLWanted( kURL, path ) );
    EXPECT_TRUE( fs::exists( path ) );
    fs::remove( path );

    manager->AddURLWanted( kURL, path, false );
    EXPECT_EQ( "URLRequestCanceled", manager->ClearURLWanted( kURL, path ) );
    EXPECT_EQ( "NotFound", manager->ClearURLWanted( kURL, path ) );
    EXPECT_EQ( "NotFound", manager->GetURLStatus( kURL, path ) );

    manager->AddURLWanted( kURL, path, false );
    StartMapping( kURL );
    Answer( kURL, kURL, Published( 10 ) );
    DownloadIdentifier const real( "tool.zip", "SHA-512", Published( 10 ).RootChunkID(), { 10 } );
    EXPECT_EQ( "DownloadCanceled", manager->ClearURLWanted( kURL, path ) );
    EXPECT_FALSE( Wanted( real, path ) );
    EXPECT_EQ( kNow, manager->RetiredDownloadsForTesting().at( real ) );
    EXPECT_EQ( "Deleted", manager->GetURLStatus( kURL, path ) );
    clock.SleepFor( TimeDifference( 5 ) );
    EXPECT_EQ( "Deleted", manager->ClearURLWanted( kURL, path ) );
    EXPECT_EQ( kNow, manager->RetiredDownloadsForTesting().at( real ) );  // the first time stays

    // A delivered file of the request is removed; one that cannot be is reported.
    WriteFile( path, "delivered" );
    EXPECT_EQ( "Deleted", manager->ClearURLWanted( kURL, path ) );
    EXPECT_FALSE( fs::exists( path ) );
    fs::create_directories( path + "/inside" );
    EXPECT_EQ( "DeleteFailed", manager->ClearURLWanted( kURL, path ) );

    // An error answer and a probe give back the error text, or "" for a mapping.
    std::string const probe = Target( "UrlRequestNoDownload" );
    manager->AddURLWanted( kURL, probe, false );
    EXPECT_EQ( "URLRequestCanceled", manager->ClearURLWanted( kURL, probe ) );
    EXPECT_EQ( "", manager->ClearURLWanted( kURL, probe ) );
    std::string const refused = "http://refused.example/";
    manager->AddURLWanted( refused, path + "2", false );
    StartMapping( refused );
    Answer( refused, "URLNotWhiteListed" );
    EXPECT_EQ( "URLRequestCanceled", manager->ClearURLWanted( refused, path + "2" ) );
    EXPECT_EQ( "URLNotWhiteListed", manager->ClearURLWanted( refused, path + "2" ) );

    // Cancelled requests stay listed.
    EXPECT_EQ( 3u, manager->GetURLStatuses().size() );
}

TEST_F( DownloadManagerURLTest, SigningModeTakesSignedAnswersOnly ) {
    std::string const path = Target( "tool.zip" );
    manager->AddURLWanted( kURL, path, false );
    StartMapping( kURL );
    // Stored before the server signed its chunks.
    Answer( kURL, kURL, Published( 10 ) );

    SetSigning( true );
    DownloadChunkID const signedID = manager->MakeMappingChunkID( kURL );
    EXPECT_EQ( 62u, signedID.size() );
    manager->AddURLWanted( kURL, Target( "other.zip" ), false );
    EXPECT_EQ( "RequestingURL", manager->GetURLStatus( kURL, Target( "other.zip" ) ) );

    CapturedLog log;
    Bytes const unsignedChunk = Unsigned( kURL, Published( 10 ) );
    Bytes const hash504 = URLHashCreator::CreateSHA504Hash( AsOctets( kURL ) );
    manager->UpdateMappingCache( DownloadChunkID( AllAsArray( hash504 ) ),
                                 AllAsArray( unsignedChunk ), URLChunkSource::Server );
    EXPECT_TRUE( log.Contains(
        "Received unsigned URL chunk but server supports signed URL chunks. Ignoring." ) );

    StartMapping( kURL );
    Bytes const signedChunk = Signed( kURL, kURL, Published( 10 ) );
    manager->UpdateMappingCache( signedID, AllAsArray( signedChunk ), URLChunkSource::Peer );
    EXPECT_EQ( "StartingDownload", manager->GetURLStatus( kURL, Target( "other.zip" ) ) );
    ExpectListingAsSingleStatuses( 2 );
}

TEST_F( DownloadManagerURLTest, FileNamesOfTargetPaths ) {
    struct {
        char const* path;
        char const* name;
    } const cases[] = {
        { "/a/b/c.zip", "c.zip" }, { "a/b\\c.zip", "c.zip" },  // the later separator wins
        { "a\\b/c.zip", "c.zip" }, { "c.zip", "c.zip" },      { "/a/b/", "" },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.path );
        EXPECT_EQ( c.name, DownloadManager::FileNameOfPath( c.path ) );
    }
}

TEST_F( DownloadManagerURLTest, NamesThatCannotBeDownloadsAreRefused ) {
    CapturedLog log;
    EXPECT_THROW( manager->AddURLWanted( kURL, Target( "a..b" ), false ), InvalidProgressFileName );
    EXPECT_TRUE( manager->GetURLStatuses().empty() );
    manager->SaveUrlHistoryCacheIfDirty();
    EXPECT_FALSE( fs::exists( History() ) );

    // One left by an older history fails its own status and is skipped in the list.
    std::ofstream file( History(), std::ios::binary );
    WriteUrlRequestHistory( file, { { kURL, Target( "a..b" ) }, { kURL, Target( "ok" ) } }, {} );
    file.close();
    Make();
    StartMapping( kURL );
    Answer( kURL, kURL, Published( 10 ) );
    EXPECT_THROW( manager->GetURLStatus( kURL, Target( "a..b" ) ), InvalidProgressFileName );
    std::vector<std::vector<std::string>> const rows = manager->GetURLStatuses();
    ASSERT_EQ( 1u, rows.size() );
    EXPECT_EQ( Target( "ok" ), rows[0][2] );
}

TEST_F( DownloadManagerURLTest, HistoryIsSavedPrivatelyAndReadBack ) {
    manager->AddURLWanted( "u", "/t/p", true );
    manager->SaveUrlHistoryCacheIfDirty();
    std::ifstream file( History(), std::ios::binary );
    std::stringstream text;
    text << file.rdbuf();
    std::string const expected =
        "                   1 { \n"
        "( "
        "                   1 \"u\" => "
        "                   4 \"/t/p\" ) \n"
        "} \n"
        "                   1 { \n"
        "( "
        "                   4 \"/t/p\" => "
        "         1 ) \n"
        "} \n";
    std::string const saved = text.str();
    ASSERT_NE( std::string::npos, saved.find( '\n' ) );
    EXPECT_EQ( expected, saved.substr( saved.find( '\n' ) + 1 ) );

    struct stat info {};

    ASSERT_EQ( 0, ::stat( History().c_str(), &info ) );
    EXPECT_EQ( 0600u, info.st_mode & 0777 );

    // Unchanged requests leave the file alone; a changed zip flag is saved.
    fs::remove( History() );
    manager->AddURLWanted( "u", "/t/p", true );
    manager->SaveUrlHistoryCacheIfDirty();
    EXPECT_FALSE( fs::exists( History() ) );
    manager->AddURLWanted( "u", "/t/p", false );
    // A link planted at the temporary name is replaced, never written through.
    std::string const victim = Target( "victim" );
    WriteFile( victim, "keep" );
    fs::create_symlink( victim, manager->TempFolder() + "UrlRequestHistory.tmp" );
    manager->SaveUrlHistoryCacheIfDirty();
    EXPECT_TRUE( fs::exists( History() ) );
    std::ifstream kept( victim );
    EXPECT_EQ( "keep", std::string( std::istreambuf_iterator<char>( kept ), {} ) );

    manager->AddURLWanted( "v", "/t/q", false );
    manager->SaveUrlHistoryCacheIfDirty();
    Make();
    EXPECT_FALSE( manager->CheckZipFlag( "/t/p" ) );
    std::vector<std::vector<std::string>> const rows = manager->GetURLStatuses();
    ASSERT_EQ( 2u, rows.size() );
    EXPECT_EQ( "/t/p", rows[0][2] );
    EXPECT_EQ( "/t/q", rows[1][2] );
}

TEST_F( DownloadManagerURLTest, HistoryReaderKeepsWhatWasComplete ) {
    std::ostringstream whole;
    WriteUrlRequestHistory( whole, { { "u", "/p" }, { "v", "/q" } }, { { "/p", 1 }, { "/q", 0 } } );
    std::string const text = whole.str();

    struct {
        std::size_t cut;  // bytes kept
        std::size_t requests;
        std::size_t flags;
    } const cases[] = {
        { text.size(), 2, 2 },
        { text.rfind( "}" ), 2, 0 },  // cut inside the flags
        { text.find( "}" ), 0, 0 },   // cut inside the requests
        { 0, 0, 0 },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.cut );
        UrlRequestSet requests;
        ZipFlagTable flags;
        std::istringstream in( text.substr( 0, c.cut ) );
        try {
            ReadUrlRequestHistory( in, requests, flags );
        } catch ( ... ) {
        }
        EXPECT_EQ( c.requests, requests.size() );
        EXPECT_EQ( c.flags, flags.size() );
    }

    // A flag beyond 32 bits fails the table.
    std::string tooBig = text;
    tooBig.replace( tooBig.rfind( "         0 )" ), 12, "4294967296 )" );
    UrlRequestSet requests;
    ZipFlagTable flags;
    std::istringstream in( tooBig );
    EXPECT_ANY_THROW( ReadUrlRequestHistory( in, requests, flags ) );
    EXPECT_EQ( 2u, requests.size() );
    EXPECT_TRUE( flags.empty() );
}

// A leader asks the server for the URL's mapping chunk, learns the download that holds the
// content, fetches that download's chunks from the server and delivers the file to the path.
TEST( URLDownloadTest, ALeaderFetchesAURLsContentThroughTheServer ) {
    using namespace DownloadTesting;
    InitializeOnce();
    CapturedLog log;
    GatedClock clock;
    ScopedTempDir serverFolder;
    ChunkSource source( clock, serverFolder.GetPath().string() + "/collection" );
    std::string const content = Pattern( 150000, 3 );
    std::string const file = serverFolder.GetPath().string() + "/content";
    WriteFile( file, content );
    DownloadIdentifier const published = source.Add( file );
    ChunkServer server( source, ChunkServer::Mode::Answer );
    Chain chain( 1, clock, server.Address() );
    Agent& agent = chain[0];
    DownloadManager& manager = *agent.manager;
    manager.Flags().SetLeader( true );
    // A server exchange waits (in simulated time) until the server has backed off.
    clock.SetGate( [&] { return manager.ServerStoppedForTesting(); } );

    Bytes mapping( 65536 );
    mapping.resize( SerializeURLChunkNoSig( AllAsArray( mapping ), kURL, published,
                                            clock.Now() + TimeDifference( 3600 ) )
                        .Fore()
                        .size() );
    source.AddLooseChunk( manager.MakeMappingChunkID( kURL ), mapping );

    std::string const path = agent.Folder() + "/fetched.bin";
    ASSERT_EQ( "Requesting", manager.AddURLWanted( kURL, path, false ) );
    std::vector<std::string> seen;
    for ( int poll = 0; poll < 400; ++poll ) {
        std::string const status = manager.GetURLStatus( kURL, path );
        if ( seen.empty() || seen.back() != status ) {
            seen.push_back( status );
        }
        if ( status == "Completed" ) {
            break;
        }
        manager.SetFilesWanted( agent.evaluation.GetFilesWanted(), clock.Now(),
                                clock.NowMonotonic() );
        chain.Poll( 0 );
        chain.Drain();
        clock.Advance( TimeDifference( 2 ) );
    }
    ASSERT_EQ( "Completed", seen.back() ) << ::testing::PrintToString( seen );
    EXPECT_EQ( "RequestingURL", seen.front() );
    EXPECT_NE( seen.end(), std::find( seen.begin(), seen.end(), "StartingDownload" ) );
    EXPECT_EQ( content, ReadFile( path ) );
    // The first request to the server asked for the mapping chunk alone.
    ASSERT_FALSE( server.Requests().empty() );
    EXPECT_EQ( std::vector<DownloadChunkID>{ manager.MakeMappingChunkID( kURL ) },
               server.Requests().front().chunks );
    std::vector<std::vector<std::string>> const rows = manager.GetURLStatuses();
    ASSERT_EQ( 1u, rows.size() );
    EXPECT_EQ( "fetched.bin", rows[0][1] );
    EXPECT_EQ( "Completed", rows[0][3] );
}

// Local programs call from threads of their own while the download thread polls and answers
// arrive; every request is kept and the history saved.
TEST( URLDownloadTest, RequestsFromSeveralThreadsWhileThePollRuns ) {
    using namespace DownloadTesting;
    InitializeOnce();
    CapturedLog log;
    GatedClock clock;
    Chain chain( 1, clock );
    Agent& agent = chain[0];
    DownloadManager& manager = *agent.manager;
    manager.Start();
    manager.SetFilesWanted( {}, clock.Now(), clock.NowMonotonic() );

    constexpr int THREADS = 3;
    constexpr int REQUESTS = 20;
    std::vector<std::thread> callers;
    for ( int t = 0; t < THREADS; ++t ) {
        callers.emplace_back( [&, t] {
            for ( int i = 0; i < REQUESTS; ++i ) {
                std::string const url = kURL + "?" + std::to_string( i );
                std::string const path =
                    agent.Folder() + "/t" + std::to_string( t ) + "-" + std::to_string( i );
                manager.AddURLWanted( url, path, i % 2 == 0 );
                manager.GetURLStatus( url, path );
                if ( i % 3 == 0 ) {
                    manager.ClearURLWanted( url, path );
                }
                manager.GetURLStatuses();
            }
        } );
    }
    for ( int i = 0; i < REQUESTS; ++i ) {
        std::string const url = kURL + "?" + std::to_string( i );
        Bytes answer( 65536 );
        answer.resize( SerializeURLChunkNoSig( AllAsArray( answer ), url, Published( 100 ),
                                               clock.Now() + TimeDifference( 3600 ) )
                           .Fore()
                           .size() );
        manager.UpdateMappingCache( manager.MakeMappingChunkID( url ), AllAsArray( answer ),
                                    URLChunkSource::Server );
    }
    for ( std::thread& caller : callers ) {
        caller.join();
    }
    manager.Stop();
    EXPECT_EQ( std::size_t( THREADS * REQUESTS ), manager.GetURLStatuses().size() );
    manager.SaveUrlHistoryCacheIfDirty();
    UrlRequestSet requests;
    ZipFlagTable flags;
    std::ifstream file( manager.LogsFolder() + "UrlRequestHistory", std::ios::binary );
    ReadUrlRequestHistory( file, requests, flags );
    EXPECT_EQ( std::size_t( THREADS * REQUESTS ), requests.size() );
    EXPECT_EQ( std::size_t( THREADS * REQUESTS ), flags.size() );
}

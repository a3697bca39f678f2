// DownloadChunkCollectionTest.cpp - two chunk collections on real folders trading chunks: a file
// made available in one and downloaded by the other, restarts, damage, purge counts and caching.

#include "Download/DownloadChunkCollection.h"

#include <functional>
#include <limits>

#include "Cryptosystem/HashAlgorithms.h"
#include "Download/DownloadPackage.h"
#include "Download/Tests/DownloadTestFolder.h"
#include "Runtime/Pseudorandomizer.h"
#include "TestSupport/CapturedLog.h"

namespace fs = boost::filesystem;

namespace {

double const kInf = std::numeric_limits<double>::infinity();
Interval<AbsoluteTime> const kNever{ AbsoluteTime( kInf ), AbsoluteTime( kInf ) };
DownloadChunkRequestHistory const kForwardRequest{ false, false, true };

class DownloadChunkCollectionTest : public DownloadTestFolder {
protected:
    DownloadChunkCollectionTest() {
        m_random.Reset( 5 );
        fs::create_directories( m_folder / "server" );
        fs::create_directories( m_folder / "agent" );
        m_server = Make( "server", {} );
        m_source = WriteFile(
            "source", Pattern( 200000, 7 ) );  // 4 data chunks of 50,000 bytes under one map
        m_id = m_server->MakeFileAvailable( m_source, kNever );
    }

    std::unique_ptr<DownloadChunkCollection> Make(
        std::string const& name, std::vector<DownloadCacheDescriptor> const& caches ) {
        m_cache.CloseAll();
        return std::make_unique<DownloadChunkCollection>(
            GetChunkCollectionHashName(), Owned<AuthenticationCreator*>( ChunkHasher().release() ),
            m_clock, m_random, m_cache, m_folder / name, caches );
    }

    std::unique_ptr<DownloadChunkCollection> MakeAgent( std::uint64_t cacheBlocks = 0 ) {
        std::vector<DownloadCacheDescriptor> caches;
        if ( cacheBlocks != 0 ) {
            caches.push_back(
                DownloadCacheDescriptor{ ( m_folder / "agent" / "FullCacheFile" ).string(), 1,
                                         cacheBlocks * DownloadCache::kBlockSize, false } );
        }
        return Make( "agent", caches );
    }

    std::vector<DownloadChunkID> AskForward( DownloadChunkCollection& agent ) {
        return agent.GetChunksToAskForwardFor( 100, 100, 10.0,
                                               Interval<TimeDifference>{ 1.0, 60.0 } );
    }

    Bytes Provide( DownloadChunkCollection& from, DownloadChunkID const& id ) {
        Bytes out( 70000 );
        SplitRange<std::uint8_t*> const r =
            from.ProvideChunk( AllAsArray( out ), id, kForwardRequest );
        out.resize( r.Fore().size() );
        return out;
    }

    // Trades every chunk the agent asks for, up to limit of them.
    std::size_t Trade( DownloadChunkCollection& agent, std::size_t limit = 1000 ) {
        std::size_t traded = 0;
        for ( std::vector<DownloadChunkID> batch = AskForward( agent );
              !batch.empty() && traded < limit; batch = AskForward( agent ) ) {
            for ( DownloadChunkID const& id : batch ) {
                if ( traded == limit ) {
                    break;
                }
                ++traded;
                Bytes const bytes = Provide( *m_server, id );
                agent.AcceptChunk( AllAsArray( bytes ) );
            }
        }
        return traded;
    }

    fs::path DataFile() const {
        return m_folder / "agent" / fs::path( MakeDownloadFilePath( "", m_id, 0 ) );
    }

    Pseudorandomizer m_random;
    std::unique_ptr<DownloadChunkCollection> m_server;
    fs::path m_source;
    DownloadIdentifier m_id;
};

}  // namespace

TEST_F( DownloadChunkCollectionTest, ARoundTripBetweenTwoCollections ) {
    EXPECT_EQ( m_id.PlaneSizes().size(), 2u );
    EXPECT_EQ( m_server->ProgressFraction( m_id ),
               std::make_pair( m_id.TotalSize(), m_id.TotalSize() ) );
    CapturedLog log;
    std::unique_ptr<DownloadChunkCollection> agent = MakeAgent();
    agent->StartDownload( m_id, 0, kNever );
    EXPECT_TRUE( log.Contains( "Starting download " + m_id.Name() + " (200000 data + " +
                               std::to_string( m_id.MapSize() ) +
                               " map bytes) at purge count 0" ) );
    EXPECT_EQ( agent->ProgressFraction( m_id ),
               std::make_pair( std::uint64_t( 0 ), m_id.TotalSize() ) );

    // The first forward batch is the map chunk alone; accepting it wants the data chunks.
    std::vector<DownloadChunkID> const first = AskForward( *agent );
    ASSERT_EQ( first, std::vector<DownloadChunkID>{ m_id.RootChunkID() } );
    Bytes const map = Provide( *m_server, m_id.RootChunkID() );
    EXPECT_EQ( map.size(), m_id.MapSize() );
    std::vector<DownloadChunkID> created;
    DownloadChunkRequestHistory const history = agent->AcceptChunk( AllAsArray( map ), created );
    EXPECT_EQ( history, ( DownloadChunkRequestHistory{ false, true, false } ) );
    EXPECT_EQ( created.size(), 4u );
    EXPECT_TRUE( log.Contains( "Accepted " + m_id.RootChunkID().Name() +
                               " as level 1 chunk covering 0 - 200000 of download " +
                               m_id.Name() ) );
    EXPECT_EQ( agent->ProgressFraction( m_id ).first, m_id.MapSize() );

    std::vector<DownloadChunkID> const second = AskForward( *agent );
    EXPECT_EQ( std::set<DownloadChunkID>( second.begin(), second.end() ),
               std::set<DownloadChunkID>( created.begin(), created.end() ) );
    for ( std::size_t i = 0; i < second.size(); ++i ) {
        Bytes const bytes = Provide( *m_server, second[i] );
        agent->AcceptChunk( AllAsArray( bytes ) );
        std::uint64_t const held = agent->ProgressFraction( m_id ).first;
        EXPECT_GT( held, m_id.MapSize() );
        EXPECT_EQ( log.Contains( " is complete." ), i + 1 == second.size() ) << i;
    }
    EXPECT_TRUE( log.Contains( "Download " + m_id.Name() + " (200000 data + " +
                               std::to_string( m_id.MapSize() ) +
                               " map bytes) is complete.  (purge count 0)" ) );
    EXPECT_EQ( agent->ProgressFraction( m_id ),
               std::make_pair( m_id.TotalSize(), m_id.TotalSize() ) );
    EXPECT_TRUE( AskForward( *agent ).empty() );
    m_cache.CloseAll();
    EXPECT_EQ( ReadAll( DataFile() ), ReadAll( m_source ) );
    EXPECT_EQ( agent->StatusOfCompleteDownloads().size(), 1u );
    agent->CheckInvariant();
    m_server->CheckInvariant();

    // A chunk arriving again is not written; the history says it is no longer wanted.
    EXPECT_EQ( agent->AcceptChunk( AllAsArray( map ) ),
               ( DownloadChunkRequestHistory{ true, false, true } ) );
}

TEST_F( DownloadChunkCollectionTest, ARestartKeepsTheCatalogAndFindsWhatIsOnDisk ) {
    {
        std::unique_ptr<DownloadChunkCollection> agent = MakeAgent();
        agent->StartDownload( m_id, 0, kNever );
        EXPECT_EQ( Trade( *agent, 3 ), 3u );  // the map and two data chunks
    }
    CapturedLog log;
    std::unique_ptr<DownloadChunkCollection> agent = MakeAgent();
    EXPECT_TRUE( agent->HasDownload( m_id ) );
    EXPECT_EQ( agent->ProgressFraction( m_id ).first, m_id.MapSize() + 2 * 50000 );
    EXPECT_TRUE( log.Contains( "Found " + m_id.RootChunkID().Name() + " in the map file" ) );
    EXPECT_EQ( Trade( *agent ), 2u );  // only the two missing data chunks
    agent->CheckInvariant();

    // A damaged byte is found when the chunk is served; only that chunk is wanted again and the
    // catalog no longer calls the download complete.
    m_cache.CloseAll();
    {
        std::fstream file( DataFile().string(), std::ios::in | std::ios::out | std::ios::binary );
        file.seekp( 70000 );
        file.put( 'X' );
    }
    {
        agent = MakeAgent();  // the catalog says complete: the data is trusted
        Bytes const source = Pattern( 200000, 7 );
        EXPECT_TRUE( agent->StatusOfCompleteDownloads().size() == 1u );
        DownloadChunkID const damaged =
            Digest( Bytes( source.begin() + 50000, source.begin() + 100000 ) );
        log.Clear();
        EXPECT_TRUE( Provide( *agent, damaged ).empty() );
        EXPECT_TRUE( log.Contains(
            "Invalidating level 0 chunk covering 50000 - 100000 of download " + m_id.Name() ) );
        EXPECT_EQ( AskForward( *agent ), std::vector<DownloadChunkID>{ damaged } );
    }
    agent = MakeAgent();  // now incomplete: the data file is checked chunk by chunk
    EXPECT_TRUE( agent->StatusOfCompleteDownloads().empty() );
    EXPECT_EQ( agent->Scheduler().Forward().size(), 1u );
    EXPECT_EQ( Trade( *agent ), 1u );
    m_cache.CloseAll();
    EXPECT_EQ( ReadAll( DataFile() ), ReadAll( m_source ) );
}

TEST_F( DownloadChunkCollectionTest, PurgeCountsMoveDataChunksOffAndBackOnTheWantedList ) {
    std::unique_ptr<DownloadChunkCollection> agent = MakeAgent( 8 );
    agent->StartDownload( m_id, 0, kNever );
    std::vector<DownloadChunkID> ids;
    Bytes const map = Provide( *m_server, m_id.RootChunkID() );
    agent->AcceptChunk( AllAsArray( map ), ids );
    Bytes const first = Provide( *m_server, ids[0] );
    agent->AcceptChunk( AllAsArray( first ) );
    EXPECT_TRUE( agent->Scheduler().IsWanted( ids[1] ) );

    CapturedLog log;
    agent->StartDownload( m_id, 1, kNever );
    EXPECT_TRUE( log.Contains( "Changing purge count of download " + m_id.Name() ) );
    for ( DownloadChunkID const& id : ids ) {
        EXPECT_FALSE( agent->Scheduler().IsWanted( id ) );
    }
    EXPECT_FALSE( agent->HasChunk( ids[0] ) );  // gone from the data file and the cache
    EXPECT_FALSE( fs::exists( DataFile() ) );
    EXPECT_EQ( agent->ProgressFraction( m_id ), std::make_pair( m_id.MapSize(), m_id.MapSize() ) );
    EXPECT_EQ( agent->StatusOfCompleteDownloads().size(), 1u );

    // A data chunk whose only entry is being purged is refused for the caches.
    log.Clear();
    Bytes const second = Provide( *m_server, ids[1] );
    agent->AcceptChunk( AllAsArray( second ) );
    EXPECT_TRUE( log.Contains( "Refusing to put chunk " + ids[1].Name() +
                               " in the cache because it is being purged." ) );
    EXPECT_FALSE( agent->HasChunk( ids[1] ) );

    agent->StartDownload( m_id, 0, kNever );
    for ( DownloadChunkID const& id : ids ) {
        EXPECT_TRUE( agent->Scheduler().IsWanted( id ) );
    }
    EXPECT_EQ( Trade( *agent ), 4u );
    EXPECT_EQ( agent->StatusOfCompleteDownloads().size(), 1u );
    agent->CheckInvariant();
}

TEST_F( DownloadChunkCollectionTest, ChunksPassingThroughNeverPushOutOwnChunks ) {
    std::unique_ptr<DownloadChunkCollection> agent = MakeAgent( 2 );
    agent->StartDownload( m_id, 0, kNever );
    EXPECT_EQ( Trade( *agent, 3 ), 3u );  // the map and one data chunk fill both blocks
    std::vector<DownloadChunkID> own;
    for ( auto const& [id, chunk] : agent->ChunkTableForTesting() ) {
        if ( chunk.present ) {
            own.push_back( id );
        }
    }
    ASSERT_EQ( own.size(), 3u );
    DownloadCache const& cache = **agent->Caches().begin();
    std::size_t cached = 0;
    for ( DownloadChunkID const& id : own ) {
        cached += cache.HasChunk( id ) ? 1 : 0;
    }
    ASSERT_EQ( cached, 2u );
    for ( std::size_t seed = 0; seed < 20; ++seed ) {
        Bytes const passing = Pattern( 1000, seed );
        EXPECT_EQ( agent->AcceptChunk( AllAsArray( passing ) ),
                   ( DownloadChunkRequestHistory{ true, false, true } ) );
        EXPECT_FALSE( cache.HasChunk( Digest( passing ) ) );
    }
    for ( DownloadChunkID const& id : own ) {
        cached -= cache.HasChunk( id ) ? 1 : 0;
    }
    EXPECT_EQ( cached, 0u );

    // With room to spare, a passing chunk is still kept for the peers.
    std::unique_ptr<DownloadChunkCollection> roomy =
        Make( "roomy", { DownloadCacheDescriptor{ ( m_folder / "roomy-cache" ).string(), 1,
                                                  4 * DownloadCache::kBlockSize, false } } );
    Bytes const passing = Pattern( 1000, 3 );
    roomy->AcceptChunk( AllAsArray( passing ) );
    EXPECT_TRUE( roomy->HasChunk( Digest( passing ) ) );
    EXPECT_EQ( Provide( *roomy, Digest( passing ) ), passing );
}

TEST_F( DownloadChunkCollectionTest, UnknownDownloadsAndRemoval ) {
    std::unique_ptr<DownloadChunkCollection> agent = MakeAgent();
    try {
        agent->ProgressFraction( m_id );
        FAIL() << "no exception";
    } catch ( DownloadChunkCollection::NoSuchDownload const& e ) {
        EXPECT_NE( std::string( e.what() ).find( "NoSuchDownload" ), std::string::npos );
    }
    EXPECT_TRUE( agent->RemoveDownloadKeepingDataFile( m_id ).empty() );
    agent->RemoveDownloadDeletingDataFile( m_id );
    EXPECT_FALSE( agent->LookupDownloadByName( m_id.Name() ).Exists() );

    // A download whose only chunk another download holds is copied in and complete at start.
    agent->StartDownload( m_id, 0, kNever );
    Trade( *agent );
    Bytes const source = Pattern( 200000, 7 );
    Bytes const head( source.begin(), source.begin() + 50000 );
    DownloadIdentifier const small =
        m_server->MakeFileAvailable( WriteFile( "head", head ), kNever );
    CapturedLog log;
    agent->StartDownload( small, 0, kNever );
    EXPECT_TRUE( log.Contains( "Copying " + small.RootChunkID().Name() + " to level 0 chunk" ) );
    EXPECT_EQ( agent->StatusOfCompleteDownloads().size(), 2u );
    EXPECT_EQ( agent->GetDownloadIdentifiersWithChunk( small.RootChunkID() ),
               ( std::set<DownloadIdentifier>{ m_id, small } ) );

    // Removing one keeps the chunk of the other; the removal is in the catalog.
    log.Clear();
    agent->RemoveDownloadDeletingDataFile( m_id );
    EXPECT_TRUE( log.Contains( "Removed download " + m_id.Name() + " leaving file \"" ) );
    EXPECT_TRUE( log.Contains( "Deleted data file \"" ) );
    EXPECT_FALSE( fs::exists( DataFile() ) );
    EXPECT_TRUE( agent->HasChunk( small.RootChunkID() ) );
    EXPECT_FALSE( MakeAgent()->HasDownload( m_id ) );
    agent->CheckInvariant();
}

TEST_F( DownloadChunkCollectionTest, CleanRemovesExpiredDownloads ) {
    std::unique_ptr<DownloadChunkCollection> agent = MakeAgent();
    agent->StartDownload( m_id, 0,
                          Interval<AbsoluteTime>{ AbsoluteTime( 2000 ), AbsoluteTime( 3000 ) } );
    EXPECT_EQ( agent->NextCleaning().start, AbsoluteTime( 2000 ) );
    agent->Clean( AbsoluteTime( 1999 ) );
    EXPECT_TRUE( agent->HasDownload( m_id ) );
    CapturedLog log;
    agent->Clean( AbsoluteTime( 2000 ) );
    EXPECT_FALSE( agent->HasDownload( m_id ) );
    EXPECT_TRUE( log.Contains( "Download " + m_id.Name() + " has expired." ) );
    EXPECT_TRUE( AskForward( *agent ).empty() );
}

TEST_F( DownloadChunkCollectionTest, APackageIsTakenOverComplete ) {
    fs::create_directories( m_folder / "staging" );
    DownloadPackage package( m_cache, m_random, m_folder / "staging", m_source,
                             DownloadHashTree::NoProgressFunctor() );
    std::vector<fs::path> const staged = package.Files();
    std::unique_ptr<DownloadChunkCollection> hub = Make( "agent", {} );
    CapturedLog log;
    EXPECT_EQ( hub->MakeFileAvailable( package, kNever ), m_id );
    EXPECT_TRUE( log.Contains( "Download " + m_id.Name() + " is now available.  (200000 data + " +
                               std::to_string( m_id.MapSize() ) + " map bytes)" ) );
    EXPECT_TRUE( package.Files().empty() );
    for ( fs::path const& path : staged ) {
        EXPECT_FALSE( fs::exists( path ) );
    }
    m_cache.CloseAll();
    EXPECT_EQ( ReadAll( DataFile() ), ReadAll( m_source ) );
    EXPECT_EQ( Provide( *hub, m_id.RootChunkID() ), Provide( *m_server, m_id.RootChunkID() ) );
    hub->CheckInvariant();
    EXPECT_EQ( MakeAgent()->StatusOfCompleteDownloads().size(), 1u );
}

TEST_F( DownloadChunkCollectionTest, EmptyFilesAndRepeatedChunks ) {
    // An empty file is complete at once; its empty data file is made by the copy of zero bytes.
    DownloadIdentifier const empty =
        m_server->MakeFileAvailable( WriteFile( "empty", {} ), kNever );
    ASSERT_EQ( empty.PlaneSizes(), std::vector<std::uint64_t>{ 0 } );
    std::unique_ptr<DownloadChunkCollection> agent = MakeAgent();
    agent->StartDownload( empty, 0, kNever );
    EXPECT_EQ( agent->StatusOfCompleteDownloads().size(), 1u );
    EXPECT_TRUE( fs::exists( m_folder / "agent" / MakeDownloadFilePath( "", empty, 0 ) ) );

    // A map that lists one ID twice makes two entries that one arrival fills.
    DownloadIdentifier const zeros =
        m_server->MakeFileAvailable( WriteFile( "zeros", Bytes( 100000, 0 ) ), kNever );
    agent->StartDownload( zeros, 0, kNever );
    std::vector<DownloadChunkID> created;
    Bytes const map = Provide( *m_server, zeros.RootChunkID() );
    agent->AcceptChunk( AllAsArray( map ), created );
    ASSERT_EQ( created.size(), 2u );
    EXPECT_EQ( created[0], created[1] );
    CapturedLog log;
    Bytes const half = Provide( *m_server, created[0] );
    EXPECT_EQ( half, Bytes( 50000, 0 ) );
    EXPECT_EQ( agent->AcceptChunk( AllAsArray( half ) ),
               ( DownloadChunkRequestHistory{ false, true, false } ) );
    std::vector<CapturedStatement> const lines = log.Statements();
    EXPECT_EQ( std::count_if( lines.begin(), lines.end(),
                              []( CapturedStatement const& line ) {
                                  return line.text.rfind( "Accepted ", 0 ) == 0;
                              } ),
               2 );
    EXPECT_EQ( agent->StatusOfCompleteDownloads().size(), 2u );
    agent->CheckInvariant();
}

TEST_F( DownloadChunkCollectionTest, RequestHistoriesCachesFirstAndForeignHashNames ) {
    std::unique_ptr<DownloadChunkCollection> agent = MakeAgent( 8 );
    agent->StartDownload( m_id, 0, kNever );

    // A peer's reverse request for a chunk wanted here moves it backward and shows on arrival.
    Bytes buffer( 70000 );
    EXPECT_TRUE( agent
                     ->ProvideChunk( AllAsArray( buffer ), m_id.RootChunkID(),
                                     DownloadChunkRequestHistory{ true, false, false } )
                     .Fore()
                     .empty() );
    EXPECT_EQ( agent->Scheduler().Backward().size(), 1u );
    Bytes const map = Provide( *m_server, m_id.RootChunkID() );
    EXPECT_EQ( agent->AcceptChunk( AllAsArray( map ) ),
               ( DownloadChunkRequestHistory{ true, true, false } ) );

    // A chunk held in the cache and in the download's file is served from the cache.
    CapturedLog log;
    EXPECT_EQ( Provide( *agent, m_id.RootChunkID() ), map );
    EXPECT_TRUE( log.Contains( "Providing chunk " + m_id.RootChunkID().Name() + " from cache." ) );

    // A download of another hash name is ignored, but the catalog is still written.
    fs::remove( m_folder / "agent" / "Catalog" );
    DownloadIdentifier const foreign( "foreign", "SHA-256", m_id.RootChunkID(), m_id.PlaneSizes() );
    agent->StartDownload( foreign, 0, kNever );
    EXPECT_FALSE( agent->HasDownload( foreign ) );
    EXPECT_TRUE( fs::exists( m_folder / "agent" / "Catalog" ) );
    agent->CheckInvariant();
}

TEST_F( DownloadChunkCollectionTest, DamagedMapFilesAreReadUpToTheDamage ) {
    struct Case {
        char const* what;
        std::function<void( fs::path const& )> damage;
        bool mapFound;
    };

    std::vector<Case> const cases{
        { "intact", []( fs::path const& ) {}, true },
        { "garbage behind the map",
          []( fs::path const& path ) {
              std::ofstream( path.string(), std::ios::binary | std::ios::app ) << "\x01\x00garbage";
          },
          true },
        { "cut short",
          []( fs::path const& path ) { fs::resize_file( path, fs::file_size( path ) - 1 ); },
          false },
        { "missing", []( fs::path const& path ) { fs::remove( path ); }, false },
    };
    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.what );
        fs::remove_all( m_folder / "agent" );
        fs::create_directories( m_folder / "agent" );
        {
            std::unique_ptr<DownloadChunkCollection> agent = MakeAgent();
            agent->StartDownload( m_id, 0, kNever );
            EXPECT_EQ( Trade( *agent, 1 ), 1u );
        }
        m_cache.CloseAll();
        c.damage( m_folder / "agent" / MakeDownloadFilePath( "", m_id, 1 ) );
        std::unique_ptr<DownloadChunkCollection> agent = MakeAgent();
        EXPECT_EQ( agent->ProgressFraction( m_id ).first, c.mapFound ? m_id.MapSize() : 0u );
        EXPECT_EQ( agent->Scheduler().IsWanted( m_id.RootChunkID() ), !c.mapFound );
        // Whatever was ignored is written over: the download still completes intact.
        Trade( *agent );
        EXPECT_EQ( agent->StatusOfCompleteDownloads().size(), 1u );
        agent->CheckInvariant();
        m_cache.CloseAll();
        EXPECT_EQ( ReadAll( DataFile() ), ReadAll( m_source ) );
    }
}

TEST_F( DownloadChunkCollectionTest, AFailedMoveOfAPackagePutsItsFilesBack ) {
    fs::create_directories( m_folder / "staging" );
    DownloadPackage package( m_cache, m_random, m_folder / "staging", m_source,
                             DownloadHashTree::NoProgressFunctor() );
    std::vector<fs::path> const staged = package.Files();
    ASSERT_EQ( staged.size(), 2u );
    std::unique_ptr<DownloadChunkCollection> hub = Make( "agent", {} );
    // A non-empty folder where the map file goes makes the second move fail.
    fs::path const blocker = m_folder / "agent" / MakeDownloadFilePath( "", m_id, 1 );
    fs::create_directories( blocker / "inside" );
    CapturedLog log;
    EXPECT_THROW( hub->MakeFileAvailable( package, kNever ), fs::filesystem_error );
    EXPECT_TRUE( log.Contains( "MakeFileAvailable failed to move file for depth 1 of download \"" +
                               m_id.Name() + "\".  Putting back the moved files." ) );
    EXPECT_EQ( package.Files(), staged );
    for ( fs::path const& path : staged ) {
        EXPECT_TRUE( fs::exists( path ) );
    }
    EXPECT_FALSE( fs::exists( DataFile() ) );

    // The files a collection uses include both catalog paths and every plane file.
    std::set<fs::path> const familiar = hub->GetSetOfFamiliarFiles();
    EXPECT_TRUE( familiar.count( m_folder / "agent" / "Catalog" ) );
    EXPECT_TRUE( familiar.count( DataFile() ) );
    EXPECT_TRUE( familiar.count( blocker ) );
}

// DownloadManagerTest.cpp - the download poll: space checks, progress files, copies to targets,
// unpacking, forgetting downloads, and the thread.

#include "Client/Downloads/DownloadManager.h"

#include <boost/filesystem/operations.hpp>

#include <gtest/gtest.h>

#include "Client/Downloads/Tests/DownloadManagerTestSupport.h"
#include "Foundation/ZipArchive.h"
#include "Runtime/Clock.h"
#include "TestSupport/CapturedLog.h"
#include "TestSupport/Eventually.h"

using namespace DownloadTesting;
namespace fs = boost::filesystem;

namespace {

class DownloadPollTest : public ::testing::Test {
protected:
    DownloadPollTest() : chain( 1, clock ), agent( chain[0] ), manager( *agent.manager ) {}

    // A complete download of the text in the agent's own collection.
    DownloadIdentifier Available( std::string const& text, std::string const& name = "source" ) {
        std::string const file = agent.Folder() + "/" + name;
        WriteFile( file, text );
        AbsoluteTime const far( 4e9 );
        return manager.CollectionForTesting().MakeFileAvailable(
            file, Interval<AbsoluteTime>{ far, far } );
    }

    // An identifier of the given data size that nobody holds.
    DownloadIdentifier Unheld( std::size_t size, unsigned seed ) {
        ChunkSource source( clock, agent.Folder() + "/other" + std::to_string( seed ) );
        std::string const file = agent.Folder() + "/unheld" + std::to_string( seed );
        WriteFile( file, Pattern( size, seed ) );
        return source.Add( file );
    }

    // Adds to what is wanted; downloads of the collection that nobody wants go.
    void Want( DownloadIdentifier const& id, std::set<std::string> const& paths ) {
        Want( { { id, paths } } );
    }

    void Want( std::vector<std::pair<DownloadIdentifier, std::set<std::string>>> const& entries ) {
        for ( auto const& [id, paths] : entries ) {
            agent.evaluation.SetFilesWanted( id, paths );
        }
        manager.SetFilesWanted( agent.evaluation.GetFilesWanted(), clock.Now(),
                                clock.NowMonotonic() );
    }

    std::string Progress( DownloadIdentifier const& id ) {
        return ReadFile( DownloadManager::GetProgressFilePath( manager.LogsFolder(), id.Name() ) );
    }

    void SetSpace( std::uint64_t bytes ) {
        manager.SetSpaceQueryForTesting( [bytes]( std::string const& ) { return bytes; } );
    }

    std::string Target( std::string const& name ) { return agent.Folder() + "/" + name; }

    CapturedLog log;
    GatedClock clock;
    Chain chain;
    Agent& agent;
    DownloadManager& manager;
};

TEST_F( DownloadPollTest, ProgressFileNamesRefuseTwoDots ) {
    EXPECT_EQ( "/logs/abc.progress", DownloadManager::GetProgressFilePath( "/logs", "abc" ) );
    EXPECT_EQ( "/logs/a.b.progress", DownloadManager::GetProgressFilePath( "/logs", "a.b" ) );
    EXPECT_THROW( DownloadManager::GetProgressFilePath( "/logs", "a..b" ),
                  InvalidProgressFileName );
    EXPECT_TRUE( log.Contains( "DownlaodManager:GetProgressFilePath: name contained .. which is "
                               "unexpected and not allowed." ) );

    std::string const path = agent.Folder() + "/x.progress";
    DownloadManager::WriteFileProgress( { 0, 1048576 }, path );
    EXPECT_EQ( "0 1048576\n", ReadFile( path ) );
    DownloadManager::WriteFileProgress( { 7, 9 }, path );
    EXPECT_EQ( "7 9\n", ReadFile( path ) );
    // A folder that does not exist: silent.
    DownloadManager::WriteFileProgress( { 1, 2 }, agent.Folder() + "/none/x.progress" );
    // A link at the path is not followed.
    std::string const victim = agent.Folder() + "/victim";
    WriteFile( victim, "untouched" );
    fs::create_symlink( victim, agent.Folder() + "/linked.progress" );
    DownloadManager::WriteFileProgress( { 1, 2 }, agent.Folder() + "/linked.progress" );
    EXPECT_EQ( "untouched", ReadFile( victim ) );
}

TEST_F( DownloadPollTest, ADownloadStartsOnlyWithTwiceItsSizeFree ) {
    DownloadIdentifier const first = Unheld( 100000, 1 );
    DownloadIdentifier const second = Unheld( 120000, 2 );
    std::uint64_t const total = first.TotalSize();

    SetSpace( 2 * total - 1 );
    Want( first, { Target( "first" ) } );
    chain.Poll( 0 );
    EXPECT_FALSE( manager.CollectionForTesting().HasDownload( first ) );
    EXPECT_TRUE( log.Contains( "Download not started: Insufficient disk space for download: " ) );
    EXPECT_EQ( "0 " + std::to_string( total ) + "\n", Progress( first ) );

    // Each fits in the space, both together do not: the space is asked once per poll.
    SetSpace( 2 * std::max( total, second.TotalSize() ) );
    Want( second, { Target( "second" ) } );
    chain.Poll( 0 );
    EXPECT_TRUE( manager.CollectionForTesting().HasDownload( first ) );
    EXPECT_TRUE( manager.CollectionForTesting().HasDownload( second ) );
    EXPECT_EQ( "0 " + std::to_string( second.TotalSize() ) + "\n", Progress( second ) );

    // A failed query counts as no space at all.
    DownloadIdentifier const third = Unheld( 1000, 3 );
    manager.SetSpaceQueryForTesting(
        []( std::string const& ) -> std::uint64_t { throw std::runtime_error( "no df" ); } );
    Want( third, { Target( "third" ) } );
    chain.Poll( 0 );
    EXPECT_FALSE( manager.CollectionForTesting().HasDownload( third ) );
}

TEST_F( DownloadPollTest, AnEntryThatFailsIsSkippedAndTheOthersGoOn ) {
    DownloadIdentifier const good = Unheld( 5000, 4 );
    // Sorts before the good one and fails with its progress file name on every poll.
    DownloadIdentifier const bad( "0..bad", good.HashName(), Unheld( 3000, 5 ).RootChunkID(),
                                  Unheld( 3000, 5 ).PlaneSizes() );
    ASSERT_LT( bad, good );
    Want( bad, { Target( "bad" ) } );
    Want( good, { Target( "good" ) } );

    for ( int poll = 0; poll < 2; ++poll ) {
        log.Clear();
        chain.Poll( 0 );
        // Its progress changes at the first poll only, so only that one fails.
        EXPECT_EQ( poll == 0, log.Contains( "Skipping download 0..bad in this poll: " ) );
        EXPECT_FALSE( log.Contains( "Caught Exception while Sending requests" ) );
        EXPECT_TRUE( log.Contains( "Sending requests for DownloadChunkCollection" ) );
    }
    EXPECT_EQ( "0 " + std::to_string( good.TotalSize() ) + "\n", Progress( good ) );
    // The good download's chunks were asked for.
    chain.Drain();
    EXPECT_TRUE( log.Contains( "Next Download poll in " ) );
}

TEST_F( DownloadPollTest, ACompleteDownloadIsCopiedThroughATemporaryNameOnce ) {
    std::string const text = Pattern( 150000, 9 );
    DownloadIdentifier const id = Available( text );
    std::string const fresh = Target( "fresh" );
    std::string const existing = Target( "existing" );
    WriteFile( existing, "keep me" );
    Want( id, { fresh, existing } );
    std::vector<AbsoluteTime> statusUpdates;
    manager.SetStatusesChangedHandler(
        [&statusUpdates]( AbsoluteTime now ) { statusUpdates.push_back( now ); } );

    chain.Poll( 0 );
    // The progress file written by the poll is read on the node's schedule.
    EXPECT_TRUE( statusUpdates.empty() );
    chain.Drain();
    EXPECT_EQ( std::vector<AbsoluteTime>{ clock.Now() }, statusUpdates );
    EXPECT_EQ( text, ReadFile( fresh ) );
    EXPECT_EQ( "keep me", ReadFile( existing ) );
    EXPECT_FALSE( fs::exists( fresh + ".tmpcopy" ) );
    EXPECT_TRUE( log.Contains( "Begin copying " ) );
    EXPECT_TRUE( log.Contains( "Done copying, rename " + fresh + ".tmpcopy to " + fresh ) );
    EXPECT_EQ( 1u, manager.RetiredDownloadsForTesting().count( id ) );
    // The existing target is never overwritten, only given up.
    EXPECT_EQ( std::set<std::string>{ fresh }, agent.evaluation.GetFileWantedPaths( id ) );

    log.Clear();
    Want( id, {} );
    chain.Poll( 0 );
    EXPECT_FALSE( log.Contains( "Begin copying " ) );
    EXPECT_TRUE( agent.evaluation.GetFileWantedPaths( id ).empty() );
}

TEST_F( DownloadPollTest, ZipPackagesAreUnpackedAndAFailureIsNoDelivery ) {
    std::string const folder = agent.Folder() + "/tree/content";
    fs::create_directories( folder );
    WriteFile( folder + "/inner.txt", "inside" );
    std::string const archive = agent.Folder() + "/package.zip";
    ZipFile( archive, folder, nullptr );
    DownloadIdentifier const zipped = Available( ReadFile( archive ), "zipped" );
    DownloadIdentifier const plain = Available( "not an archive at all", "plain" );
    std::string const good = Target( "unpacked" );
    std::string const bad = Target( "broken" );
    manager.SetZipFlagForTesting( good, 1 );
    manager.SetZipFlagForTesting( bad, 1 );
    Want( { { zipped, { good } }, { plain, { bad } } } );

    chain.Poll( 0 );
    EXPECT_EQ( "inside", ReadFile( good + "/tree/content/inner.txt" ) ) << log.AllText();
    EXPECT_TRUE( log.Contains( "Done unzipping, rename " + good + ".tmpzip to " + good ) );

    // The broken archive is not put at the path: the path is given up and the failure kept.
    EXPECT_FALSE( fs::exists( bad ) );
    EXPECT_FALSE( fs::exists( bad + ".tmpzip" ) );
    EXPECT_TRUE( log.Contains( "Failed to unzip " + bad + ".tmpcopy to " + bad + ".tmpzip - " ) );
    EXPECT_TRUE( manager.UnzipFailed( bad ) );
    EXPECT_FALSE( manager.UnzipFailed( good ) );
    EXPECT_TRUE( agent.evaluation.GetFileWantedPaths( plain ).empty() );
}

TEST_F( DownloadPollTest, UnwantedDownloadsGoAndTheirProgressFilesLater ) {
    std::string const text = Pattern( 2000, 11 );
    DownloadIdentifier const id = Available( text );
    Want( id, { Target( "copied" ) } );
    chain.Poll( 0 );
    std::string const progress =
        DownloadManager::GetProgressFilePath( manager.LogsFolder(), id.Name() );
    ASSERT_TRUE( fs::exists( progress ) );
    std::string const data =
        manager.CollectionForTesting().StatusOfAllDownloads().begin()->dataFilePath.string();

    agent.evaluation.ClearFilesWanted( id );
    manager.SetFilesWanted( {}, clock.Now(), clock.NowMonotonic() );
    EXPECT_FALSE( manager.CollectionForTesting().HasDownload( id ) );
    EXPECT_FALSE( fs::exists( data ) );
    EXPECT_TRUE( fs::exists( progress ) );

    double const keep = agent.config.keepCopiedFileInterval.Get().Seconds();
    manager.SetFilesWanted( {}, clock.Now() + TimeDifference( keep ), clock.NowMonotonic() );
    EXPECT_TRUE( fs::exists( progress ) );
    manager.SetFilesWanted( {}, clock.Now() + TimeDifference( keep + 1 ), clock.NowMonotonic() );
    EXPECT_FALSE( fs::exists( progress ) );
    EXPECT_TRUE( manager.RetiredDownloadsForTesting().empty() );
}

TEST_F( DownloadPollTest, ThePollComesBackAfterOneOrTwoSeconds ) {
    // Nothing wanted in either direction: 2 seconds; the first poll purges the URL map.
    chain.Poll( 0 );
    EXPECT_TRUE( log.Contains( "Purging URLMapDatabase" ) );
    EXPECT_TRUE( log.Contains( "Next Download poll in 2 seconds at " ) );
    log.Clear();
    chain.Poll( 0 );
    EXPECT_FALSE( log.Contains( "Purging URLMapDatabase" ) );

    // A wanted chunk falls due again within a second: 1 second.
    agent.config.chunkRequestTimeout.Set( TimeDifference( 1 ) );
    agent.config.chunkRequestRetryTimeout.Set( TimeDifference( 1 ) );
    Want( Unheld( 1000, 12 ), { Target( "t" ) } );
    log.Clear();
    chain.Poll( 0 );
    chain.Drain();
    chain.Poll( 0 );
    EXPECT_TRUE( log.Contains( "Next Download poll in 1 seconds at " ) ) << log.AllText();
}

TEST_F( DownloadPollTest, CacheLimitsGoToTheFullAndTheHotCache ) {
    DownloadCacheCollection& caches = manager.CollectionForTesting().Caches();
    ASSERT_EQ( 2u, caches.size() );
    manager.SetClientCacheLimitInBytes( 4u << 20, 1u << 20 );
    EXPECT_EQ( 4u << 20, ( *caches.begin() )->SizeLimit() );
    EXPECT_EQ( 1u << 20, ( *std::prev( caches.end() ) )->SizeLimit() );
    EXPECT_FALSE( log.Contains( "SetClientCacheLimitInBytes: Failed" ) );
}

TEST_F( DownloadPollTest, BackoffSeconds ) {
    agent.config.SetRegistrationInterval( TimeDifference( 600 ) );
    manager.SetFilesWanted( {}, clock.Now(), clock.NowMonotonic() );
    EXPECT_EQ( 600u, manager.GetBackoffSeconds() );
    // No datagram from a peer for longer than the reflector interval.
    manager.SetFilesWanted( {}, clock.Now(), clock.NowMonotonic() - TimeDifference( 31 ) );
    EXPECT_EQ( 1u, manager.GetBackoffSeconds() );
}

TEST( DownloadThreadTest, TheThreadRunsThePollsUntilStopped ) {
    CapturedLog log;
    CStandardClock realClock;
    Chain real( 1, realClock );
    DownloadManager& threaded = *real[0].manager;
    EXPECT_TRUE( threaded.IsStopped() );
    threaded.Start();
    threaded.Start();
    EXPECT_TRUE( log.Contains( "Download Thread is Already started... not starting it again." ) );
    threaded.SetFilesWanted( {}, realClock.Now(), realClock.NowMonotonic() );
    EXPECT_TRUE( threaded.IsPollScheduledForTesting() );
    EXPECT_TRUE( Eventually( [&] { return log.Contains( "Next Download poll in " ); } ) );
    threaded.Stop();
    EXPECT_TRUE( threaded.IsStopped() );
    EXPECT_FALSE( threaded.IsPollScheduledForTesting() );
    // Stopped twice: only the schedule is cleared.
    threaded.Stop();
}

}  // namespace

// DownloadManager.cpp - the download manager's construction, thread, poll, progress files,
// copies to target paths and chunk cache settings.

#include "Client/Downloads/DownloadManager.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>

#include <boost/filesystem/operations.hpp>

#include "Client/ActionEvaluationInterface.h"
#include "Cryptosystem/Authentication.h"
#include "Cryptosystem/HashAlgorithms.h"
#include "Cryptosystem/Keys.h"
#include "Download/URLHashCreator.h"
#include "Foundation/FileUtilities.h"
#include "Foundation/LogStream.h"
#include "Foundation/NumericConversion.h"
#include "Foundation/ZipArchive.h"
#include "Runtime/Clock.h"
#include "Runtime/Cryptosystem.h"
#include "Runtime/ThreadModel.h"
#include "Topology/NetworkConfig.h"
#include "Topology/Topology.h"

namespace fs = boost::filesystem;

namespace {

std::uint64_t FileSystemSpace( std::string const& folder ) {
    return fs::space( folder ).available;
}

void RemoveQuietly( std::string const& path ) {
    boost::system::error_code error;
    fs::remove( path, error );
}

// A target that appeared since it was checked is left alone: the rename fails instead.
void RenameWithoutReplacing( std::string const& from, std::string const& to ) {
    if ( ::renameat2( AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE ) != 0 ) {
        throw ErrnoException( "Failed to rename " + from + " to " + to, errno );
    }
}

// The download's progress, or (0, its total size) when it could not start for lack of space.
using Progress = std::pair<std::uint64_t, std::uint64_t>;

}  // namespace

// ---- TopologyDownloadOutput ----

bool TopologyDownloadOutput::HasCurrentPeer( bool backward ) {
    return !( m_topology.GetCurrentPeerAddress( backward ) == ClientAddress() );
}

template <typename M>
void TopologyDownloadOutput::Send( M const& message, bool& failed, bool backward ) {
    KORVEL_LOG( 40, "Sending control TO PEER ONLY" << message << std::endl );
    failed = false;
    m_topology.SendControl( HypothesisProtocol_1(), IntendedForClientControl(), message, false,
                            &failed, backward );
}

void TopologyDownloadOutput::SendControlToPeerOnly( RequestChunksMessage const& message,
                                                    bool& failed,
                                                    bool backward ) {
    Send( message, failed, backward );
}

void TopologyDownloadOutput::SendControlToPeerOnly( ProvideChunkMessage const& message,
                                                    bool& failed,
                                                    bool backward ) {
    Send( message, failed, backward );
}

// ---- DownloadThread ----

DownloadThread::DownloadThread( Clock& clock, ThreadModel& threadModel )
    : m_threadModel( threadModel ),
      m_schedule( clock, threadModel, 0, TimeDifference( 0 ),
                  MainWorkSchedule::kNoCapacityLimit ) {}

DownloadThread::~DownloadThread() {
    Stop();
}

void DownloadThread::Start() {
    m_thread = m_threadModel.NewThread( [this] { m_schedule.RunToCompletion(); } );
}

void DownloadThread::Stop() {
    if ( m_thread.Get() != nullptr ) {
        PushQuit( m_schedule );
        m_thread.Reset();
    }
    m_schedule.Clear();
}

bool DownloadThread::IsStopped() const {
    return m_thread.Get() == nullptr;
}

// ---- DownloadManager ----

DownloadManager::DownloadManager( ThreadModel& threadModel,
                                  Clock& clock,
                                  FileBufferCache& fileBufferCache,
                                  std::string const& downloadFolder,
                                  MainWorkSchedule& nodeSchedule,
                                  DownloadNodeOutput& nodeOutput,
                                  StopInterface& stopInterface,
                                  NetworkConfig& networkConfig,
                                  unsigned seed,
                                  ActionEvaluationInterface& actionEvaluation,
                                  ConnectionFactory& connectionFactory,
                                  PublicKey const* signingKey )
    : m_threadModel( threadModel ),
      m_clock( clock ),
      m_hashAlgorithm( static_cast<std::uint32_t>( GetChunkCollectionHashAlgorithm() ) ),
      m_thread( clock, threadModel ),
      m_downloadFolder( downloadFolder ),
      m_tempFolder( FileUtils::EnsureDirectoryExists( downloadFolder + "/temp/" ) ),
      m_logsFolder( FileUtils::EnsureDirectoryExists( downloadFolder + "/logs/" ) ),
      m_cacheFolder( FileUtils::EnsureDirectoryExists( downloadFolder + "/Cache/" ) ),
      m_fileBufferCache( fileBufferCache ),
      m_nodeSchedule( nodeSchedule ),
      m_nodeOutput( nodeOutput ),
      m_stopInterface( stopInterface ),
      m_networkConfig( networkConfig ),
      m_actionEvaluation( actionEvaluation ),
      m_connectionFactory( connectionFactory ),
      m_spaceQuery( &FileSystemSpace ) {
    m_pseudorandomizer.Reset( seed );
    m_collection = std::make_unique<DownloadChunkCollection>(
        GetChunkCollectionHashName(),
        Owned<AuthenticationCreator*>( KorvelCryptosystem()->NewHashCreator(
            static_cast<Crypto::HashAlgorithm>( m_hashAlgorithm ) ) ),
        m_clock, m_pseudorandomizer, m_fileBufferCache, fs::path( m_cacheFolder ),
        m_networkConfig.GetClientCacheVector() );
    m_urlMapDatabase = std::make_unique<URLMapDatabase>( m_clock, m_cacheFolder + "/url-maps.db" );
    if ( signingKey != nullptr ) {
        m_signingKey.reset( signingKey->NewClone() );
    }
    LoadUrlHistoryCache();
    m_urlMapDatabase->cacheLifetime =
        TimeDifference( m_networkConfig.urlChunksCacheExpirationSeconds.Get() );
    m_urlMapDatabase->purgeGracePeriod =
        TimeDifference( m_networkConfig.urlChunksPurgeGracePeriodSeconds.Get() );
    MigrateUrlMapCache( m_downloadFolder, *m_urlMapDatabase );
    FileUtils::MoveFiles( m_downloadFolder, m_logsFolder, "UrlRequestHistory" );
    FileUtils::MoveFiles( m_downloadFolder, m_logsFolder, ".*\\.progress" );
}

DownloadManager::~DownloadManager() {
    m_thread.Stop();
}

void DownloadManager::Start() {
    if ( !m_thread.IsStopped() ) {
        KORVEL_LOG( 40,
                    "Download Thread is Already started... not starting it again." << std::endl );
        return;
    }
    m_thread.Start();
}

void DownloadManager::Stop() {
    m_thread.Stop();
    m_pollScheduled = false;
}

bool DownloadManager::IsStopped() const {
    return m_thread.IsStopped();
}

void DownloadManager::SetFilesWanted( FilesWanted files,
                                      AbsoluteTime now,
                                      MonotonicTime lastPeerReceive ) {
    {
        std::lock_guard<std::mutex> const hold( m_peersSilentLock );
        m_peersSilent = ( m_clock.NowMonotonic() - lastPeerReceive ).Seconds() >
                        m_networkConfig.GetTrueReflectorInterval().Seconds();
    }
    std::map<DownloadIdentifier, AbsoluteTime> retired;
    std::vector<DownloadIdentifier> unwanted;
    TimeDifference keepCopied;
    {
        std::lock_guard<std::mutex> const hold( m_dataLock );
        m_filesWanted = files;
        retired = m_retiredDownloads;
        for ( DownloadStatus const& status : m_collection->StatusOfAllDownloads() ) {
            if ( files.count( status.identifier ) == 0 ) {
                unwanted.push_back( status.identifier );
            }
        }
        keepCopied = m_networkConfig.keepCopiedFileInterval.Get();
    }
    std::sort( unwanted.begin(), unwanted.end() );
    for ( DownloadIdentifier const& id : unwanted ) {
        std::lock_guard<std::mutex> const hold( m_dataLock );
        try {
            m_collection->RemoveDownloadDeletingDataFile( id );
        } catch ( ... ) {
        }
    }
    for ( auto const& [id, time] : retired ) {
        if ( files.count( id ) != 0 || !( ( now - time ).Seconds() > keepCopied.Seconds() ) ) {
            continue;
        }
        {
            std::lock_guard<std::mutex> const hold( m_dataLock );
            try {
                m_collection->RemoveDownloadDeletingDataFile( id );
            } catch ( ... ) {
            }
            m_retiredDownloads.erase( id );
            m_progressTable.erase( id );
        }
        try {
            fs::remove( GetProgressFilePath( m_logsFolder, id.Name() ) );
        } catch ( ... ) {
        }
    }
    if ( !m_pollScheduled.exchange( true ) ) {
        m_thread.Schedule().Push(
            [this]( WorkEvent const& event ) { return DownloadPoll( event ); }, 0 );
    }
}

std::uint64_t DownloadManager::AvailableSpace() {
    return AvailableSpace( m_downloadFolder );
}

std::uint64_t DownloadManager::AvailableSpace( std::string const& folder ) {
    SpaceQuery query;
    {
        std::lock_guard<std::mutex> const hold( m_dataLock );
        query = m_spaceQuery;
    }
    try {
        return query( folder );
    } catch ( ... ) {
        return 0;
    }
}

WorkReply DownloadManager::DownloadPoll( WorkEvent const& event ) {
    AbsoluteTime const now = event.now;
    WorkReply reply;
    KORVEL_LOG( 80, "Enter DownloadPoll" << std::endl );
    if ( event.flushing ) {
        m_pollScheduled = false;
        reply.quit = true;
    } else {
        KORVEL_LOG( 80, "Enter DownloadPoll (not quitting)" << std::endl );
        {
            std::lock_guard<std::mutex> const hold( m_serverBackoffLock );
            m_serverBackoffSeconds = 0;
        }
        unsigned delay = 2;
        try {
            KORVEL_LOG( 80, "Marking files wanted for DownloadChunkCollection" << std::endl );
            FilesWanted wanted;
            DownloadStatuses all;
            DownloadStatuses complete;
            {
                std::lock_guard<std::mutex> const hold( m_dataLock );
                wanted = m_filesWanted;
                all = m_collection->StatusOfAllDownloads();
                complete = m_collection->StatusOfCompleteDownloads();
            }
            std::uint64_t const available = AvailableSpace();
            bool progressChanged = false;
            std::set<DownloadIdentifier> started;
            for ( auto const& [id, paths] : wanted ) {
                // One entry that fails (a bad name, a broken download) must not hold up the
                // others or the asking for chunks; it is tried again at the next poll.
                try {
                    PollEntry( id, paths, all, complete, available, now, started,
                               progressChanged );
                } catch ( ... ) {
                    KORVEL_LOG( 0, "Skipping download " << id.Name() << " in this poll: "
                                                        << WhatOfCaughtException() << std::endl );
                }
            }
            if ( progressChanged ) {
                PushNode( [this]( bool quitting ) {
                    return UpdateDownloadStatuses( m_nodeOutput, quitting, *this );
                } );
            }
            std::pair<AbsoluteTime, AbsoluteTime> const asking = SendChunkRequests();
            AbsoluteTime const next = std::max( now, std::min( asking.first, asking.second ) );
            if ( ( now + TimeDifference( 1 ) ).Seconds() > next.Seconds() ) {
                delay = 1;
            } else {
                unsigned const d = Nearby<std::uint32_t>( std::floor( ( next - now ).Seconds() ) );
                delay = d < 2 ? 1 : 2;
            }
        } catch ( ... ) {
            KORVEL_LOG( 0, "Caught Exception while Sending requests for DownloadChunkCollection. "
                               << WhatOfCaughtException() << std::endl );
            delay = 2;
        }
        Purge( m_clock.Now() );
        KORVEL_LOG( 40, "Next Download poll in " << delay << " seconds at "
                                                 << ( now + TimeDifference( delay ) )
                                                 << std::endl );
        ClearDirtyFlag();
        m_thread.Schedule().PushAfter(
            TimeDifference( delay ),
            [this]( WorkEvent const& next ) { return DownloadPoll( next ); }, 0 );
    }
    SaveUrlHistoryCacheIfDirty();
    return reply;
}

void DownloadManager::PollEntry( DownloadIdentifier const& wantedID,
                                 std::set<std::string> const& paths,
                                 DownloadStatuses const& all,
                                 DownloadStatuses const& complete,
                                 std::uint64_t available,
                                 AbsoluteTime now,
                                 std::set<DownloadIdentifier>& started,
                                 bool& progressChanged ) {
    DownloadIdentifier id = wantedID;
    std::size_t const rootSize = id.RootChunkID().size();
    bool const urlHash = URLHashCreator::IsURLHash( rootSize );
    if ( urlHash && ServerSupportsSignedURLChunks() &&
         !URLHashCreator::IsURLHashSigned( rootSize ) ) {
        KORVEL_LOG( 0, "Discarding request for unsigned URL chunk since server supports signed "
                       "URL chunks."
                           << std::endl );
        m_actionEvaluation.ClearFilesWanted( id );
        return;
    }
    bool missing = FindDownloadStatus( all, id ) == all.end();
    if ( missing ) {
        if ( urlHash ) {
            std::lock_guard<std::mutex> const hold( m_dataLock );
            Potential<URLMapDatabase::Entry> found =
                m_urlMapDatabase->LookupByHash( id.RootChunkID().AsRange() );
            if ( found.Exists() ) {
                URLMapDatabase::Entry entry = found.Get();
                if ( IsValidEntry( entry ) ) {
                    if ( entry.identifier == DownloadIdentifier() ) {
                        m_urlMapDatabase->ClearError( id.RootChunkID().AsRange() );
                    } else if ( entry.expiration > now && !paths.empty() ) {
                        m_actionEvaluation.ClearFilesWanted( id );
                        std::string const name = FileNameOfPath( *paths.begin() );
                        if ( name == "UrlRequestNoDownload" ) {
                            return;
                        }
                        id = MakeRealDownload( entry.identifier, name );
                        m_actionEvaluation.SetFilesWanted( id, paths );
                        missing = FindDownloadStatus( all, id ) == all.end();
                    }
                }
            }
        }
        if ( missing && started.count( id ) == 0 ) {
            std::lock_guard<std::mutex> const hold( m_dataLock );
            AbsoluteTime const expiration =
                now + ( urlHash ? TimeDifference( 3600 )
                                : m_networkConfig.downloadExpirationInterval.Get() );
            if ( available / 2 >= id.TotalSize() ) {
                m_collection->StartDownload( id, 0,
                                             Interval<AbsoluteTime>{ expiration, expiration } );
                started.insert( id );
            } else {
                KORVEL_LOG( 10, "Download not started: Insufficient disk space for download: "
                                    << id << std::endl );
            }
        }
    }

    Progress progress;
    bool changed = false;
    try {
        std::lock_guard<std::mutex> const hold( m_dataLock );
        if ( missing && available / 2 < id.TotalSize() ) {
            progress = Progress( 0, id.TotalSize() );
        } else {
            progress = m_collection->ProgressFraction( id );
        }
        auto const known = m_progressTable.find( id );
        Progress const before = known == m_progressTable.end() ? Progress( 0, 0 ) : known->second;
        if ( progress != before ) {
            m_progressTable[id] = progress;
            changed = true;
        }
    } catch ( ... ) {
        KORVEL_LOG( 10, "Failed to update progress: " << id << " - " << WhatOfCaughtException()
                                                      << std::endl );
    }
    if ( changed ) {
        progressChanged = true;
        WriteFileProgress( progress, GetProgressFilePath( m_logsFolder, id.Name() ) );
    }

    auto const done = FindDownloadStatus( complete, wantedID );
    if ( done == complete.end() ) {
        return;
    }
    std::string const data = done->dataFilePath.string();
    for ( std::string const& path : paths ) {
        if ( PathExists( path ) ) {
            std::lock_guard<std::mutex> const hold( m_dataLock );
            m_actionEvaluation.ClearFileWanted( wantedID, path );
            continue;
        }
        CopyToTarget( wantedID, data, path, now );
    }
}

void DownloadManager::CopyToTarget( DownloadIdentifier const& id,
                                    std::string const& data,
                                    std::string const& path,
                                    AbsoluteTime now ) {
    std::string const tmp = path + ".tmpcopy";
    try {
        KORVEL_LOG( 80, "Begin copying " << data << " to " << tmp << std::endl );
        RemoveQuietly( tmp );
        if ( PathExists( data ) ) {
            fs::copy_file( data, tmp );
        }
        if ( CheckZipFlag( path ) ) {
            KORVEL_LOG( 80, "Done copying, unzipping " << tmp << " to " << path << std::endl );
            std::string const tmpzip = path + ".tmpzip";
            try {
                UnzipFile( tmp, tmpzip );
                KORVEL_LOG( 80, "Done unzipping, rename " << tmpzip << " to " << path
                                                          << std::endl );
                RenameWithoutReplacing( tmpzip, path );
            } catch ( ... ) {
                // The archive is not what the requester asked for: the path is given up and the
                // failure kept for its status, rather than the archive put in its place.
                KORVEL_LOG( 0, "Failed to unzip " << tmp << " to " << tmpzip << " - "
                                                  << WhatOfCaughtException() << std::endl );
                boost::system::error_code error;
                fs::remove_all( tmpzip, error );
                RemoveQuietly( tmp );
                std::lock_guard<std::mutex> const hold( m_dataLock );
                m_failedUnzips.insert( path );
                m_actionEvaluation.ClearFileWanted( id, path );
            }
        } else {
            KORVEL_LOG( 80, "Done copying, rename " << tmp << " to " << path << std::endl );
            RenameWithoutReplacing( tmp, path );
        }
    } catch ( ... ) {
        KORVEL_LOG( 0, "Failed to copy " << data << " to " << path << " - "
                                         << WhatOfCaughtException() << std::endl );
    }
    std::lock_guard<std::mutex> const hold( m_dataLock );
    m_retiredDownloads[id] = now;
}

void DownloadManager::Purge( AbsoluteTime now ) {
    std::lock_guard<std::mutex> const hold( m_dataLock );
    double const interval = m_networkConfig.urlChunksCacheExpirationSeconds.Get();
    if ( !( ( now - m_lastUrlMapPurge ).Seconds() > interval ) ) {
        return;
    }
    try {
        KORVEL_LOG( 40, "Purging URLMapDatabase" << std::endl );
        m_urlMapDatabase->cacheLifetime = TimeDifference( interval );
        m_urlMapDatabase->purgeGracePeriod =
            TimeDifference( m_networkConfig.urlChunksPurgeGracePeriodSeconds.Get() );
        m_urlMapDatabase->Purge();
        m_lastUrlMapPurge = now;
    } catch ( ... ) {
        KORVEL_LOG( 20, "Error purging URLMapDatabase: " << WhatOfCaughtException() << std::endl );
    }
}

void DownloadManager::PushNode( std::function<bool( bool quitting )> work ) {
    m_nodeSchedule.Push(
        [work = std::move( work )]( WorkEvent const& event ) {
            WorkReply reply;
            reply.quit = work( event.flushing );
            return reply;
        },
        -1 );
}

void DownloadManager::SetChunksInFullDataSet( unsigned long n ) {
    std::lock_guard<std::mutex> const hold( m_dataLock );
    DownloadCacheCollection& caches = m_collection->Caches();
    if ( caches.size() != 0 ) {
        ( *caches.begin() )->SetChunksInFullDataSet( n );
    }
}

void DownloadManager::SetChunksInHotDataSet( unsigned long n ) {
    std::lock_guard<std::mutex> const hold( m_dataLock );
    DownloadCacheCollection& caches = m_collection->Caches();
    if ( caches.size() != 0 ) {
        ( *std::prev( caches.end() ) )->SetChunksInFullDataSet( n );
    }
}

void DownloadManager::SetClientCacheLimitInBytes( unsigned long full, unsigned long hot ) {
    std::lock_guard<std::mutex> const hold( m_dataLock );
    DownloadCacheCollection& caches = m_collection->Caches();
    if ( caches.size() == 0 ) {
        return;
    }
    struct Target {
        DownloadCache& cache;
        unsigned long limit;
        char const* name;
    };
    Target const targets[] = { { **caches.begin(), full, " for Full cache: " },
                               { **std::prev( caches.end() ), hot, " for Hot cache: " } };
    for ( Target const& target : targets ) {
        try {
            if ( target.cache.SizeLimit() != target.limit ) {
                target.cache.SetSizeLimit( m_fileBufferCache, target.limit );
            }
        } catch ( ... ) {
            KORVEL_LOG( 10, "SetClientCacheLimitInBytes: Failed to SetSizeLimit to "
                                << target.limit << target.name << WhatOfCaughtException()
                                << std::endl );
        }
    }
}

bool DownloadManager::GetDirtyFlag() {
    std::lock_guard<std::mutex> const hold( m_dataLock );
    return m_dirtyFlag;
}

void DownloadManager::ClearDirtyFlag() {
    std::lock_guard<std::mutex> const hold( m_dataLock );
    m_dirtyFlag = false;
}

unsigned DownloadManager::GetBackoffSeconds() {
    {
        std::lock_guard<std::mutex> const hold( m_serverBackoffLock );
        if ( m_serverBackoffSeconds != 0 ) {
            return m_serverBackoffSeconds;
        }
    }
    {
        std::lock_guard<std::mutex> const hold( m_peersSilentLock );
        if ( m_peersSilent ) {
            return 1;
        }
    }
    std::lock_guard<std::mutex> const hold( m_dataLock );
    return Nearby<std::uint32_t>( m_networkConfig.GetRegistrationInterval().Seconds() );
}

std::string DownloadManager::GetProgressFilePath( std::string const& folder,
                                                  std::string const& name ) {
    if ( name.find( ".." ) != std::string::npos ) {
        KORVEL_LOG( 0, "DownlaodManager:GetProgressFilePath: name contained .. which is "
                       "unexpected and not allowed."
                           << std::endl );
        throw InvalidProgressFileName();
    }
    return folder + "/" + name + ".progress";
}

void DownloadManager::WriteFileProgress( std::pair<std::uint64_t, std::uint64_t> const& progress,
                                         std::string const& path ) {
    // The agent runs as root: a link planted at the path is not followed, and other users may
    // read the file but not write it.
    int const fd =
        ::open( path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644 );
    if ( fd < 0 ) {
        return;
    }
    std::string const text =
        std::to_string( progress.first ) + " " + std::to_string( progress.second ) + "\n";
    ssize_t const written = ::write( fd, text.data(), text.size() );
    (void)written;
    ::close( fd );
}

void DownloadManager::DoUpdateDownloadStatuses() {
    AbsoluteTime now;
    {
        std::lock_guard<std::mutex> const hold( m_dataLock );
        now = m_clock.Now();
    }
    m_nodeOutput.DownloadStatusesChanged( now );
    if ( m_statusesChanged ) {
        m_statusesChanged( now );
    }
}

bool UpdateDownloadStatuses( DownloadNodeOutput&, bool quitting, DownloadManager& manager ) {
    if ( !quitting ) {
        manager.DoUpdateDownloadStatuses();
    }
    return quitting;
}

void DownloadManager::ProcessRequestChunks( RequestChunksMessage const& request, bool quitting ) {
    ProcessRequestChunksMessage( m_nodeOutput, quitting, request, *this, m_nodeSchedule );
}

void DownloadManager::ProcessProvideChunk( ProvideChunkMessage const& provision, bool quitting ) {
    ProcessProvideChunkMessage( m_nodeOutput, quitting, provision, *this );
}

bool DownloadManager::UnzipFailed( std::string const& path ) {
    std::lock_guard<std::mutex> const hold( m_dataLock );
    return m_failedUnzips.count( path ) != 0;
}

void DownloadManager::SetSpaceQueryForTesting( SpaceQuery query ) {
    std::lock_guard<std::mutex> const hold( m_dataLock );
    m_spaceQuery = std::move( query );
}

void DownloadManager::SetZipFlagForTesting( std::string const& path, std::uint32_t flag ) {
    std::lock_guard<std::mutex> const hold( m_dataLock );
    m_zipFlagTable[path] = flag;
}

std::set<DownloadChunkID> DownloadManager::ServerChunksForTesting() {
    std::lock_guard<std::mutex> const hold( m_dataLock );
    return m_serverChunks;
}

std::map<DownloadIdentifier, AbsoluteTime> DownloadManager::RetiredDownloadsForTesting() {
    std::lock_guard<std::mutex> const hold( m_dataLock );
    return m_retiredDownloads;
}

bool DownloadManager::ServerStoppedForTesting() {
    std::lock_guard<std::mutex> const hold( m_serverStoppedLock );
    return m_serverStopped;
}

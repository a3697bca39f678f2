// PackageFileLoading.cpp - the package-loading and checking passes: package files checked for
// size and hash and offered as chunk collections, with every outcome recorded in the database.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include <boost/filesystem/operations.hpp>

#include "Cryptosystem/Authentication.h"
#include "Cryptosystem/HashAlgorithms.h"
#include "Download/DownloadHashTree.h"
#include "Download/DownloadPackage.h"
#include "Download/FileBufferCache.h"
#include "Foundation/Exceptions.h"
#include "Foundation/Hex.h"
#include "Foundation/LogStream.h"
#include "Foundation/StringHelpers.h"
#include "Config/AppConfig.h"
#include "Runtime/Cryptosystem.h"
#include "Runtime/Mutex.h"
#include "Runtime/StopInterface.h"
#include "Server/Database/DatabaseConnectionPool.h"
#include "Server/FileChunks/RequestFileChunksHandler.h"
#include "Server/FileChunks/ServerPackageFileStatus.h"
#include "Server/Strings/SQLStringHashes.h"
#include "Topology/NetworkConfig.h"

namespace fs = boost::filesystem;

namespace {

std::string const kErrorPrefix = "ERROR: ";

// A hash names a file in the download folder only when it is a plain name.
bool IsPlainFileName( std::string const& name ) {
    return !name.empty() && name.find_first_of( "/\\" ) == std::string::npos &&
           name.find_first_not_of( '.' ) != std::string::npos && name.find( '\0' ) == std::string::npos;
}

std::string DlidText( DownloadIdentifier const& identifier ) {
    std::ostringstream text;
    text << identifier;
    return text.str();
}

// Copies the file to a new private file (0600, never through a link) while hashing the bytes
// copied, so that what is hashed is exactly what is served; the content hash in hexadecimal.
std::string CopyHashing( fs::path const& from, fs::path const& to ) {
    int const in = ::open( from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC );
    if ( in < 0 ) {
        throw DetailedException( "Cannot open " + from.string() + ": " + ErrnoToString( errno ) );
    }
    int const out = ::open( to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600 );
    if ( out < 0 ) {
        int const error = errno;
        ::close( in );
        throw DetailedException( "Cannot create " + to.string() + ": " + ErrnoToString( error ) );
    }
    try {
        Owned<AuthenticationCreator*, DisposeByDeleting> const hash(
            KorvelCryptosystem()->NewHashCreator( GetFileContentHash() ) );
        std::vector<std::uint8_t> buffer( 1 << 16 );
        for ( ;; ) {
            ssize_t const got = ::read( in, buffer.data(), buffer.size() );
            if ( got < 0 && errno == EINTR ) {
                continue;
            }
            if ( got < 0 ) {
                throw DetailedException( "Cannot read " + from.string() + ": " + ErrnoToString( errno ) );
            }
            if ( got == 0 ) {
                break;
            }
            hash->UpdateToken( Range<std::uint8_t const*>( buffer.data(), buffer.data() + got ) );
            for ( ssize_t done = 0; done < got; ) {
                ssize_t const put = ::write( out, buffer.data() + done, std::size_t( got - done ) );
                if ( put < 0 && errno == EINTR ) {
                    continue;
                }
                if ( put <= 0 ) {
                    throw DetailedException( "Cannot write " + to.string() + ": " + ErrnoToString( errno ) );
                }
                done += put;
            }
        }
        std::vector<std::uint8_t> digest( hash->MaximumTokenSize() );
        hash->GetFinalToken( AllAsArray( digest ) );
        ::close( in );
        if ( ::close( out ) != 0 ) {
            throw DetailedException( "Cannot write " + to.string() + ": " + ErrnoToString( errno ) );
        }
        return HexEncode( AllAsArray( digest ) );
    } catch ( ... ) {
        ::close( in );
        ::close( out );
        boost::system::error_code ignored;
        fs::remove( to, ignored );
        throw;
    }
}

// Removes a file on every path out of a scope.
struct RemovedAtExit {
    fs::path path;
    ~RemovedAtExit() {
        boost::system::error_code ignored;
        fs::remove( path, ignored );
    }
};

// The file named by the hash failed a check: it goes, so that it can be fetched again.
std::string RemoveFailed( fs::path const& path, std::string const& reason ) {
    try {
        fs::remove( path );
        return kErrorPrefix + reason;
    } catch ( ... ) {
        return kErrorPrefix + reason + ", file could not be removed";
    }
}

}  // namespace

void RequestFileChunksHandler::LoadPackageFilesCallback( NetworkConfig& config, StopInterface& stop ) {
    LoadPackageFiles( config.clusterBatonHeld.Get(), config.serverName.Get(), stop );
}

void RequestFileChunksHandler::CheckPackageFilesCallback( NetworkConfig& config, StopInterface& stop ) {
    CheckPackageFiles( config.clusterBatonHeld.Get(), config.serverName.Get(), stop );
}

void RequestFileChunksHandler::LoadPackageFiles( bool baton,
                                                 std::string const& serverName,
                                                 StopInterface& stop ) {
    if ( stop.IsStopped() ) {
        return;
    }
    m_packageFileStatus.NewRecord();
    m_packageFileStatus.AddMessage( "Loading package files." );
    std::size_t initialChunks = 0;
    std::vector<DownloadChunkID> requests;
    {
        MutexLock const lock = LockMutex( *m_mutex );
        initialChunks = m_chunkCollection.ChunkTableForTesting().size();
        requests.swap( m_pendingURLChunkRequests );
    }
    {
        std::lock_guard<std::mutex> const hold( m_urlMapMutex );
        m_urlHashDownloads.Refresh();
    }
    bool const changed = m_whiteListedURLCache.Refresh();

    if ( stop.IsStopped() ) {
        return;
    }
    m_packageFileStatus.AddMessage( "Creating packages for URL chunk requests." );
    std::set<std::string> handled;
    for ( DownloadChunkID const& request : requests ) {
        if ( stop.IsStopped() ) {
            return;
        }
        try {
            Potential<WhiteListedURLCache::Info> const r =
                m_whiteListedURLCache.CheckExactWhiteList( request );
            if ( r.Exists() ) {
                MaybeAddURLPackage( handled, r.Get().url, r.Get().id, r.Get().download_seconds );
            }
        } catch ( ... ) {
            KORVEL_LOG( 0, "Skipped URL chunk request " << request << ": " << WhatOfCaughtException() );
        }
    }
    unsigned n = ProcessWhiteListURLRegexes( m_stringHashes.GetWhiteListUrls(), handled );
    if ( changed ) {
        n += ProcessWhiteListURLRegexes( GetFailedWhiteListURLRequests(), handled );
    }
    if ( n != 0 ) {
        m_whiteListedURLCache.Refresh();
    }
    m_packageFileStatus.AddProperty( "New URLS", std::to_string( n ) );
    if ( !handled.empty() ) {
        RemoveSuccessfulWhiteListURLRequests( handled );
    }

    if ( stop.IsStopped() ) {
        return;
    }
    // Files placed under their hash (uploaded, not fetched) that this server has not recorded:
    // loaded before the downloads are listed, so that none of them is fetched again.
    std::vector<ServerPackageFileData> const placed =
        SQLQueryRetry::Execute<std::vector<ServerPackageFileData>>( m_databasePool, [&]( SAConnection& c ) {
            return ServerPackageFileStatus::PickupCompletedFiles( c, serverName );
        } );
    for ( ServerPackageFileData const& f : placed ) {
        if ( stop.IsStopped() ) {
            return;
        }
        boost::system::error_code error;
        if ( !f.dlid.empty() || f.size == 0 || !IsPlainFileName( f.hash ) ||
             !fs::is_regular_file( fs::symlink_status( fs::path( m_downloadDirectory ) / f.hash, error ) ) ) {
            continue;
        }
        std::string const r = LoadPackageFile( f.id, f.hash, f.size, "", serverName, baton );
        if ( IsErrorDLID( r ) ) {
            m_packageFileStatus.AddMessage( "Loading file into chunk collection failed: " + r );
        }
    }

    m_packageFileStatus.AddMessage( "Fetching list of downloads to trigger." );
    std::vector<std::string> hosts;
    std::set<std::string> trusted;
    std::vector<DownloadURLData> urls =
        SQLQueryRetry::Execute<std::vector<DownloadURLData>>( m_databasePool, [&]( SAConnection& c ) {
            return PickupDownloadURLs( c, serverName, hosts, trusted );
        } );
    m_packageFileStatus.AddProperty( "Download URLs Loaded", std::to_string( urls.size() ) );

    if ( stop.IsStopped() ) {
        return;
    }
    if ( trusted != m_trustedServerNames ) {
        m_config.SetString( "TrustedHostList",
                            MakeNewHostList( m_config.GetStringOr( "TrustedHostList", "" ), trusted ) );
        m_trustedServerNames = trusted;
    }
    if ( hosts != m_uploadHosts ) {
        std::ofstream out( ( fs::path( m_downloadDirectory ) / "upload_hosts.txt" ).string(),
                           std::ios::binary | std::ios::trunc );
        for ( std::string const& host : hosts ) {
            out << host << "\n";
        }
        m_uploadHosts = hosts;
    }

    if ( stop.IsStopped() ) {
        return;
    }
    m_packageFileStatus.AddMessage( "Triggering Downloads" );
    std::map<unsigned, std::pair<std::string, std::uint64_t>> completed;
    std::set<unsigned> correlated;
    std::vector<unsigned> const triggered =
        TriggerDownloads( serverName, urls, completed, m_downloadStatuses, correlated );
    m_packageFileStatus.AddProperty( "Total Triggered", std::to_string( triggered.size() ) );
    if ( !triggered.empty() ) {
        m_packageFileStatus.AddMessage( "Updating download times in the database." );
    }

    // One pooled connection for each series of per-row statements.
    auto const series = [&]( auto const& ids ) {
        DatabaseConnectionPool::Connection connector = m_databasePool.GetConection();
        for ( unsigned id : ids ) {
            if ( stop.IsStopped() ) {
                return false;
            }
            SQLQueryRetry::Execute<void>( *connector, [&]( SAConnection& c ) {
                ServerPackageFileStatus::UpdateLastDownloadTime( c, id, serverName, baton );
            } );
        }
        return true;
    };
    if ( stop.IsStopped() || !series( triggered ) ) {
        return;
    }
    m_packageFileStatus.AddProperty( "Completed downloads count", std::to_string( completed.size() ) );
    m_packageFileStatus.AddProperty( "Correlated downloads count", std::to_string( correlated.size() ) );
    if ( !correlated.empty() ) {
        m_packageFileStatus.AddMessage( "Updating download times for correlated downloads." );
        if ( !series( correlated ) ) {
            return;
        }
    }

    m_packageFileStatus.AddMessage( "Loading package files into chunk collection." );
    std::size_t i = 1;
    for ( auto const& entry : completed ) {
        unsigned const id = entry.first;
        auto const& file = entry.second;
        if ( stop.IsStopped() ) {
            return;
        }
        m_packageFileStatus.UpdateMessage( "Loading package file: [" + std::to_string( id ) + ":" +
                                           std::to_string( i ) + "/" +
                                           std::to_string( completed.size() ) + "]" );
        std::string const r = LoadPackageFile( id, file.first, file.second, "", serverName, baton );
        if ( IsErrorDLID( r ) ) {
            m_packageFileStatus.AddMessage( "Loading file into chunk collection failed: " + r );
        }
        ++i;
    }
    m_packageFileCache.CloseAll();
    m_packageFileStatus.UpdateMessage( "Done processing package files." );

    if ( stop.IsStopped() ) {
        return;
    }
    if ( !m_downloadStatuses.empty() ) {
        m_packageFileStatus.AddProperty( "Updating file status in the database",
                                         std::to_string( m_downloadStatuses.size() ) );
    }
    {
        DatabaseConnectionPool::Connection connector = m_databasePool.GetConection();
        for ( auto& entry : m_downloadStatuses ) {
            DownloadStatus& status = entry.second;
            if ( stop.IsStopped() ) {
                return;
            }
            if ( !status.changed ) {
                continue;
            }
            ServerDownloadStatus written;
            written.bytesDownloaded = status.bytesDownloaded;
            written.bytesTotal = status.bytesTotal;
            written.statusCode = status.statusCode;
            unsigned const fileId = entry.first;
            SQLQueryRetry::Execute<void>( *connector, [&]( SAConnection& c ) {
                ServerPackageFileStatus::UpdateDownloadStatus( c, fileId, written, serverName, baton );
            } );
            status.changed = false;
        }
    }

    std::map<DownloadIdentifier, AbsoluteTime> times;
    std::size_t chunks = 0;
    {
        MutexLock const lock = LockMutex( *m_mutex );
        times.swap( m_lastRequestTimes );
    }
    if ( !times.empty() ) {
        m_packageFileStatus.AddProperty( "Updating file request times in the database",
                                         std::to_string( times.size() ) );
        DatabaseConnectionPool::Connection connector = m_databasePool.GetConection();
        for ( auto const& entry : times ) {
            SQLQueryRetry::Execute<void>( *connector, [&]( SAConnection& c ) {
                ServerPackageFileStatus::UpdateLastRequestTime( c, entry.first, entry.second );
            } );
        }
    }
    {
        MutexLock const lock = LockMutex( *m_mutex );
        chunks = m_chunkCollection.ChunkTableForTesting().size();
    }
    m_packageFileStatus.AddProperty( "Available Chunk Count", std::to_string( chunks ) );
    if ( baton && chunks != initialChunks ) {
        m_packageFileStatus.AddMessage( "Updating chunk count in database" );
        SQLQueryRetry::Execute<void>( m_databasePool, [&]( SAConnection& c ) {
            ServerPackageFileStatus::UpdateTotalChunkCount( c, double( chunks ) );
        } );
    }
    m_packageFileStatus.AddMessage( "Done loading package files." );
}

std::string RequestFileChunksHandler::LoadPackageFile( unsigned packageFileId,
                                                       std::string const& hash,
                                                       std::uint64_t size,
                                                       std::string const& dlidHint,
                                                       std::string const& serverName,
                                                       bool baton ) {
    std::string result;
    try {
        if ( hash.empty() ) {
            throw DetailedException( "Assertion failed: !hash.empty()" );
        }
        if ( size == 0 ) {
            throw DetailedException( "Assertion failed: size > 0" );
        }
        {
            MutexLock const lock = LockMutex( *m_mutex );
            Potential<DownloadIdentifier> const known = m_chunkCollection.LookupDownloadByName( hash );
            if ( known.Exists() ) {
                result = DlidText( known.Get() );
            }
        }
        if ( result.empty() ) {
            result = LoadFileIntoChunkCollection( hash, size, dlidHint );
            if ( IsErrorDLID( result ) ) {
                KORVEL_LOG( 0, "Loading package file into chunk collection resulted in error: "
                               "package file ID: "
                                   << packageFileId << ", hash: " << hash
                                   << ", download ID: " << result );
            }
        }
    } catch ( ... ) {
        result = kErrorPrefix + WhatOfCaughtException();
        KORVEL_LOG( 0, "Loading package file into chunk collection failed: package file ID: "
                           << packageFileId << ", hash: " << hash << ", download ID: " << result );
    }
    SQLQueryRetry::Execute<void>( m_databasePool, [&]( SAConnection& c ) {
        ServerPackageFileStatus::MarkDownloadComplete( c, packageFileId, result, hash, size,
                                                       serverName, baton );
    } );
    return result;
}

std::string RequestFileChunksHandler::LoadFileIntoChunkCollection( std::string const& hash,
                                                                   std::uint64_t size,
                                                                   std::string const& dlidHint ) {
    m_packageFileStatus.AddMessage( "Loading file into chunk collection: " + hash );
    std::string const missing = IsErrorDLID( dlidHint ) ? dlidHint : kErrorPrefix + "File missing";
    if ( !IsPlainFileName( hash ) ) {
        return missing;
    }
    fs::path const path = fs::path( m_downloadDirectory ) / hash;
    boost::system::error_code error;
    // A link in the download folder is not followed: only the downloader's own files are read.
    fs::file_status const status = fs::symlink_status( path, error );
    if ( error || !fs::is_regular_file( status ) ) {
        return missing;
    }
    std::uint64_t const actual = fs::file_size( path, error );
    if ( !error && actual != size ) {
        KORVEL_LOG( 60, "Hash file size mismatch " << path.string() << " expected: " << size
                                                   << " got: " << actual );
        return RemoveFailed( path, "File size mismatch" );
    }
    // The bytes are hashed as they are copied to a private file, which the package is then made
    // from: a file changed after its check can never be served under the checked hash.
    static std::atomic<unsigned> staged{ 0 };
    RemovedAtExit const staging{ fs::path( m_downloadDirectory ) /
                                 ( "Staging_" + std::to_string( ::getpid() ) + "_" +
                                   std::to_string( staged.fetch_add( 1 ) ) ) };
    std::string const computed = CopyHashing( path, staging.path );
    if ( !EqualIgnoringCase( computed, hash ) ) {
        KORVEL_LOG( 60, "Hash mismatch " << path.string() << " expected: " << hash
                                         << " got: " << computed );
        return RemoveFailed( path, "Hash mismatch" );
    }
    std::uint64_t const copied = fs::file_size( staging.path );
    if ( copied != size ) {
        KORVEL_LOG( 60, "Hash file size mismatch " << path.string() << " expected: " << size
                                                   << " got: " << copied );
        return RemoveFailed( path, "File size mismatch" );
    }
    DownloadPackage package( m_packageFileCache, m_randomizer, m_cacheDirectory, staging.path,
                             DownloadHashTree::NoProgressFunctor() );
    m_packageFileCache.Close( staging.path );
    // The package's identifier is named by the content hash; it was computed from the same
    // private bytes.
    if ( !EqualIgnoringCase( package.Identifier().Name(), hash ) ) {
        return kErrorPrefix + "Hash mismatch";
    }
    AbsoluteTime const never( std::numeric_limits<double>::infinity() );
    MutexLock const lock = LockMutex( *m_mutex );
    return DlidText( m_chunkCollection.MakeFileAvailable( package, Interval<AbsoluteTime>{ never, never } ) );
}

void RequestFileChunksHandler::CheckPackageFiles( bool baton,
                                                  std::string const& serverName,
                                                  StopInterface& stop ) {
    std::vector<ServerPackageFileData> const files =
        SQLQueryRetry::Execute<std::vector<ServerPackageFileData>>(
            m_databasePool, [&]( SAConnection& c ) {
                return ServerPackageFileStatus::PickupCompletedFiles( c, serverName );
            } );
    for ( ServerPackageFileData const& f : files ) {
        if ( stop.IsStopped() ) {
            return;
        }
        if ( f.dlid.empty() ) {
            continue;
        }
        try {
            if ( !IsErrorDLID( f.dlid ) && !ChunkCollectionHasDLID( f.dlid ) ) {
                LoadPackageFile( f.id, f.hash, f.size, f.dlid, serverName, baton );
            }
        } catch ( ... ) {
            KORVEL_LOG( 0, "Error checking package file ID " << f.id << ", Download ID: " << f.dlid
                                                             << ": " << WhatOfCaughtException() );
        }
    }
}

bool RequestFileChunksHandler::ChunkCollectionHasDLID( std::string const& dlidText ) {
    DownloadIdentifier identifier;
    std::istringstream in( dlidText );
    if ( !( in >> identifier ) ) {
        return false;
    }
    MutexLock const lock = LockMutex( *m_mutex );
    try {
        std::pair<std::uint64_t, std::uint64_t> const fraction =
            m_chunkCollection.ProgressFraction( identifier );
        return fraction.first == fraction.second;
    } catch ( ... ) {
        return false;
    }
}

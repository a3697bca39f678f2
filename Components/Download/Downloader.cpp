// Downloader.cpp - the download run: peer rewrite, source check, slot, fetch, hash and placement.

#include "Download/Downloader.h"

#include <json/value.h>

#include <chrono>
#include <thread>

#include <boost/filesystem/operations.hpp>

#include "Config/AppConfig.h"
#include "Cryptosystem/FileSignatures.h"
#include "Cryptosystem/HashAlgorithms.h"
#include "Download/CRLDatabase.h"
#include "Download/Curl.h"
#include "Download/CurlHelper.h"
#include "Download/FetchableFile.h"
#include "Download/LastModifiedCache.h"
#include "Download/NumberedLockFile.h"
#include "Download/PrivateTargets.h"
#include "Download/VerifyPackageFileSource.h"
#include "Foundation/Exceptions.h"
#include "Foundation/FileUtilities.h"
#include "Foundation/HostName.h"
#include "Foundation/LogStream.h"
#include "Foundation/StringHelpers.h"
#include "Foundation/StringUtilities.h"
#include "Foundation/TempFiles.h"
#include "Network/Posix/PosixNetwork.h"
#include "Runtime/AdjustableClock.h"
#include "Runtime/Cryptosystem.h"
#include "Runtime/PeriodicJobThread.h"
#include "Runtime/Posix/ThreadModel.h"
#include "XML/JSONWriter.h"

namespace fs = boost::filesystem;

namespace {

constexpr int kRetries = 10;
// The file-content hash (SHA-256) in hexadecimal.
constexpr std::size_t kContentHashDigits = 64;

// The target hash names a peer URL and is compared with file names: only the forms that mean "no
// target hash" and the hexadecimal text of a content hash get past the constructor.
std::string CheckedTargetHash( std::string const& targetHash ) {
    if ( targetHash.empty() || targetHash == "0" ) {
        return targetHash;
    }
    if ( targetHash.size() != kContentHashDigits ||
         targetHash.find_first_not_of( "0123456789abcdefABCDEF" ) != std::string::npos ) {
        throw DetailedException(
            "Invalid target hash: expected 64 hexadecimal digits, \"0\" or nothing" );
    }
    return ToLowerASCIICopy( targetHash );
}

std::string HashFile( std::string const& path ) {
    try {
        return GetFileHash( GetFileContentHash(), *KorvelCryptosystem(), path, 0 );
    } catch ( ... ) {
        KORVEL_LOG( 10, "Hashing of file failed: " << WhatOfCaughtException() );
        return {};
    }
}

bool RemoveExistingFile( std::string const& path ) {
    for ( int failures = 0;; ) {
        boost::system::error_code error;
        if ( !fs::exists( fs::symlink_status( path, error ) ) ) {
            return true;
        }
        if ( failures == kRetries ) {
            KORVEL_LOG( 10, "Failed to remove existing file after 10 attempts." );
            return false;
        }
        try {
            fs::remove( path );
        } catch ( ... ) {
            ++failures;
            KORVEL_LOG( 20, "Failed to remove existing file; waiting to retry. (Error="
                                << WhatOfCaughtException() << ")" );
            std::this_thread::sleep_for( std::chrono::seconds( 1 ) );
        }
    }
}

}  // namespace

Downloader::Downloader( Posix::ThreadModel& threadModel,
                        AppConfig const& config,
                        URLAuthMap const& authMap,
                        std::string const& progressFilePath,
                        std::string const& url,
                        std::string const& targetHash,
                        std::string const& peerHostsFilePath,
                        bool bypassLocks,
                        bool forceUNCFolderProgress,
                        std::string const& downloadFolder,
                        std::string const& outputFilePath,
                        int concurrentDownloadsLimit )
    : m_threadModel( threadModel ),
      m_clock( std::make_unique<AdjustableClock>( threadModel ) ),
      m_config( config ),
      m_url( url ),
      m_originalURL( url ),
      m_targetHash( CheckedTargetHash( targetHash ) ),
      m_peerHostsFilePath( peerHostsFilePath ),
      m_bypassLocks( bypassLocks ),
      m_downloadFolder( FileUtils::EnsureDirectoryExists( downloadFolder ) ),
      m_authMap( authMap ),
      m_crlDatabase(
          std::make_unique<CRLDatabase>( fs::path( m_downloadFolder ) / "kdl-crls.db" ) ),
      m_lastModifiedCache( std::make_unique<LastModifiedCache>(
          url, progressFilePath, m_downloadFolder, targetHash ) ),
      m_progressFile( progressFilePath, targetHash ),
      m_concurrentDownloadsLimit( concurrentDownloadsLimit ) {
    bool const uncProgress =
        forceUNCFolderProgress || m_config.GetBoolOr( "EnableUNCFolderProgress", true );
    m_factory = std::make_unique<FetchableFileFactory>(
        *m_crlDatabase, OptionalRef<ExternalCertificateStore>(), uncProgress );
    m_tempFile = std::make_unique<ScopedTempFile>( fs::path( m_downloadFolder ) / "tmp",
                                                   ScopedTempFile::CreateNew() );
    if ( !outputFilePath.empty() ) {
        fs::path const output = fs::absolute( outputFilePath );
        fs::path const parent = output.parent_path();
        if ( !fs::is_directory( parent ) ) {
            throw DetailedException( "Parent directory for output file path does not exist: " +
                                     parent.string() );
        }
        if ( FileUtils::IsFileNameBelowDir( parent.string(), m_downloadFolder ) ) {
            throw DetailedException(
                "Not allowed to specify explicit output file path inside the download folder: " +
                m_downloadFolder );
        }
        m_outputFilePath = output.string();
    }
}

Downloader::~Downloader() {
    m_tempFile.reset();
}

std::string const& Downloader::TemporaryPath() const {
    return m_tempFile->path;
}

bool Downloader::HasTargetHash() const {
    return !m_targetHash.empty() && m_targetHash != "0";
}

bool Downloader::VerifyHash( std::string const& hash ) const {
    if ( !HasTargetHash() ) {
        KORVEL_LOG( 90, "Skipped target hash verification." );
        return true;
    }
    return EqualIgnoringCase( hash, m_targetHash );
}

void Downloader::Run() {
    if ( m_progressFile.IsRecentlyModified( TimeDifference( 30 ) ) ) {
        KORVEL_LOG( 10,
                    "Progress file is recently modified, indicating that a download is still "
                    "in progress." );
        return;
    }
    ProgressFileStatus status;
    try {
        status = RunDownload();
    } catch ( ... ) {
        KORVEL_LOG( 0, "Unexpected error running download: " << WhatOfCaughtException() );
        status = ProgressUnexpectedError;
    }
    m_progressFile.UpdateStatus( status );
    KORVEL_LOG( 0, "Finished with status "
                       << static_cast<unsigned>( status ) << " ("
                       << ( status == ProgressSucceeded ? "SUCCESS" : "FAILURE" ) << ") for URL "
                       << CurlHelper::RemoveUserInfo( m_url )
                       << "; progress file id=" << m_progressFile.m_fileIdLabel );
}

ProgressFileStatus Downloader::RunDownload() {
    Posix::Network network( m_threadModel, *m_clock );
    ManualStopInterface neverStopped;
    std::string const loggedURL = CurlHelper::RemoveUserInfo( m_url );

    KORVEL_LOG( 30, "Download Starting for URL "
                        << loggedURL << "; progress file id=" << m_progressFile.m_fileIdLabel );
    KORVEL_LOG( 50, "  Progress File: " << m_progressFile.GetPath() );
    KORVEL_LOG( 50, "  Target Hash: " << m_targetHash );
    KORVEL_LOG( 50, "  Download Path: " << m_downloadFolder );
    KORVEL_LOG( 50, "  LastMod File: " << m_lastModifiedCache->CacheFilePath() );
    if ( m_bypassLocks ) {
        KORVEL_LOG( 40, "  Bypassing Locks" );
    }

    if ( m_outputFilePath.empty() && m_progressFile.m_hasFileId ) {
        try {
            fs::path const folder = fs::path( m_downloadFolder ) / "DownloadAttempts";
            fs::create_directories( folder );
            fs::path const record =
                folder / ( std::to_string( m_progressFile.m_fileId ) + ".json" );
            fs::remove( record );
            // The record is read by other processes and kept: never with credentials in it.
            Json::Value root( Json::objectValue );
            root["url"] = CurlHelper::RemoveUserInfo( m_originalURL );
            root["package_file_id"] = Json::UInt( m_progressFile.m_fileId );
            if ( HasTargetHash() ) {
                root["target_hash"] = m_targetHash;
            }
            JSONWriter writer;
            writer.SetValue( root );
            StringToFile( writer.GetString( true ), record );
        } catch ( ... ) {
            KORVEL_LOG( 0, "Failed to record download attempt for URL "
                               << loggedURL << ", pfid=" << m_progressFile.m_fileId << ": "
                               << WhatOfCaughtException() );
        }
    }

    bool const bypassProxy = MaybeRewriteDownloadURLToPeerServer();

    if ( !VerifyPackageFileSource( network, neverStopped, m_url,
                                   m_config.GetBoolOr( "AllowLocalUNC", false ) ) ) {
        KORVEL_LOG( 0, "Download requested for invalid / disallowed location: "
                           << CurlHelper::RemoveUserInfo( m_url ) );
        return ProgressLocationRefused;
    }

    if ( PrivateTargets::IsRefusing() ) {
        std::string const host = HostOfURL( m_url );
        std::string const refused = PrivateTargets::RefusedAddressOf( host );
        if ( !refused.empty() ) {
            KORVEL_LOG( 0, "Download refused: host " << host << " resolves to the private address "
                                                     << refused
                                                     << ", and no exact white-list entry names it" );
            return ProgressLocationRefused;
        }
    }

    KORVEL_LOG( 90, "Using concurrent downloads limit: " << m_concurrentDownloadsLimit );
    NumberedLockFile lock( m_downloadFolder, "concurrent_download",
                           static_cast<unsigned>( m_concurrentDownloadsLimit ) );
    if ( !m_bypassLocks && !lock.Acquire() ) {
        KORVEL_LOG( 10, "Failed to obtain lock file for " << CurlHelper::RemoveUserInfo( m_url ) );
        return ProgressNoLockSlot;
    }

    try {
        std::string const& temp = m_tempFile->path;
        KORVEL_LOG( 90, "Downloader temp file: " << temp );
        std::unique_ptr<FetchableFile> file =
            m_factory->Make( m_url, temp, m_authMap.Lookup( m_url ), m_config, bypassProxy );

        if ( IsFileAlreadyDownloaded( file->SourceLastModifiedTime() ) ) {
            KORVEL_LOG( 10, "File already downloaded. Marking finished; progress file id="
                                << m_progressFile.m_fileIdLabel );
            std::string const hash = m_lastModifiedCache->RecordedHash();
            fs::path const existing = fs::path( m_downloadFolder ) / hash;
            if ( !m_outputFilePath.empty() ) {
                fs::copy_file( existing, m_outputFilePath );
            }
            std::uint64_t const size = fs::file_size( existing );
            m_progressFile.Begin( ProgressFileNow(), size );
            m_progressFile.UpdateHash( hash );
            m_progressFile.m_data.bytesRead = size;
            m_progressFile.store();
            return ProgressSucceeded;
        }

        if ( !file->Fetch( m_progressFile ) ) {
            KORVEL_LOG( 40, "Failed fetching file" );
            return ProgressFetchFailed;
        }
        std::string const hash = HashFile( temp );
        if ( hash.empty() ) {
            return ProgressHashFailed;
        }
        if ( !VerifyHash( hash ) ) {
            KORVEL_LOG( 10, "Hash mismatch! FileHash=" << hash << " TargetHash=" << m_targetHash );
            return ProgressHashMismatch;
        }
        m_progressFile.UpdateHash( hash );
        m_lastModifiedCache->Save( file->SourceLastModifiedTime(), m_progressFile.m_data.hash );

        std::string const destination = m_outputFilePath.empty()
                                            ? ( fs::path( m_downloadFolder ) / hash ).string()
                                            : m_outputFilePath;
        if ( fs::exists( destination ) ) {
            std::string const existingHash = HashFile( destination );
            if ( EqualIgnoringCase( existingHash, hash ) ) {
                KORVEL_LOG(
                    40, "Skipping rename: file already exists with correct hash: " << destination );
                return ProgressSucceeded;
            }
            KORVEL_LOG( 10, "Target file already exists but with incorrect hash.  File: '"
                                << destination << "'; hash: '" << existingHash << "'" );
            RemoveExistingFile( destination );
        }

        KORVEL_LOG( 90, "Renaming " << temp << " to " << destination );
        if ( RemoveExistingFile( destination ) ) {
            for ( int attempt = 1; attempt <= kRetries; ++attempt ) {
                try {
                    fs::rename( temp, destination );
                    return ProgressSucceeded;
                } catch ( ... ) {
                    KORVEL_LOG( 20, "Failed to rename temp file to hash; waiting to retry. (Error="
                                        << WhatOfCaughtException() << ")" );
                    std::this_thread::sleep_for( std::chrono::seconds( 1 ) );
                }
            }
            KORVEL_LOG( 10, "Failed to rename temp file to hash after 10 attempts." );
        }
        KORVEL_LOG( 40, "Failed renaming temp file to destination" );
        return ProgressRenameFailed;
    } catch ( ... ) {
        KORVEL_LOG( 10, "Unknown error fetching file: " << CurlHelper::RemoveUserInfo( m_url )
                                                        << " -- " << WhatOfCaughtException() );
        return ProgressUnexpectedError;
    }
}

bool Downloader::MaybeRewriteDownloadURLToPeerServer() {
    if ( !HasTargetHash() || !fs::exists( m_peerHostsFilePath ) ) {
        return false;
    }
    std::string const hostName = GetFQDN();
    std::vector<std::string> const entries = MySplit( FileToString( m_peerHostsFilePath ), "\r\n" );
    if ( entries.empty() ) {
        KORVEL_LOG( 40, "Ignoring invalid peer hosts file: " << m_peerHostsFilePath );
        return false;
    }
    for ( std::string const& entry : entries ) {
        std::string peerURL = TrimWhiteSpace( entry ) + "/" + m_targetHash;
        KORVEL_LOG( 50, "Curl: Checking for URL on peer server: " << peerURL );
        if ( RewriteIfUploadHostIsMyself( peerURL, hostName ) ) {
            KORVEL_LOG( 40, "Curl: Detected loopback. Rewrote peer server URL: " << peerURL );
        }
        // A server of the cluster, named by the server's own upload-host list.
        PrivateTargets::Allow( HostOfURL( peerURL ) );
        if ( IsFileAvailableOnPeer( peerURL ) ) {
            m_url = peerURL;
            KORVEL_LOG( 40, "Curl: URI is accessible from peer " << entry );
            return true;
        }
        KORVEL_LOG( 90, "Curl: URI is NOT accessible from peer " << entry << "; url=" << peerURL );
    }
    return false;
}

bool Downloader::RewriteIfUploadHostIsMyself( std::string& url, std::string const& hostName ) {
    // "http" or "https", "://", the host name (case ignored), then "/", ":" or the end.
    auto startsWith = [&url]( std::size_t at, std::string const& text ) {
        return url.size() >= at + text.size() &&
               EqualIgnoringCase( url.substr( at, text.size() ), text );
    };
    if ( !startsWith( 0, "http" ) ) {
        return false;
    }
    bool const secure = startsWith( 4, "s" );
    std::size_t const afterScheme = secure ? 8 : 7;
    if ( !startsWith( secure ? 5 : 4, "://" ) || !startsWith( afterScheme, hostName ) ) {
        return false;
    }
    std::size_t const rest = afterScheme + hostName.size();
    if ( rest < url.size() && url[rest] != '/' && url[rest] != ':' ) {
        return false;
    }
    std::string const rewritten =
        std::string( secure ? "https" : "http" ) + "://127.0.0.1" + url.substr( rest );
    bool const changed = rewritten != url;
    url = rewritten;
    return changed;
}

bool Downloader::IsFileAvailableOnPeer( std::string const& url ) {
    KORVEL_LOG( 40, "Curl: Verifying access to " << url );
    Curl curl( url, Curl::REQUEST_HEAD, Potential<ClientAuthentication>(), m_config,
               Curl::PROXY_BYPASS );
    curl.Fetch();
    KORVEL_LOG( 90, "Result from peer " << url << ": " << curl.m_responseCode );
    return CurlHelper::IsHTTPSuccess( static_cast<int>( curl.m_responseCode ) );
}

bool Downloader::IsFileAlreadyDownloaded( AbsoluteTime sourceLastModified ) const {
    try {
        if ( !m_lastModifiedCache->IsCacheUpToDate( sourceLastModified ) ) {
            return false;
        }
        std::string const& recorded = m_lastModifiedCache->RecordedHash();
        // The recorded hash names a file that may be deleted: only a plain hexadecimal name.
        if ( recorded.empty() ||
             recorded.find_first_not_of( "0123456789abcdefABCDEF" ) != std::string::npos ) {
            return false;
        }
        std::string const existing = ( fs::path( m_downloadFolder ) / recorded ).string();
        if ( !fs::exists( existing ) ) {
            KORVEL_LOG( 40, "Previously fetched file no longer exists." );
            return false;
        }
        if ( HashFile( existing ) != recorded ) {
            KORVEL_LOG( 20, "Previously fetched file has an incorrect hash." );
            RemoveExistingFile( existing );
            return false;
        }
        if ( !VerifyHash( recorded ) ) {
            KORVEL_LOG( 90,
                        "Local file was fresh but contained an incorrect hash. Proceed with "
                        "fetch." );
            return false;
        }
        return true;
    } catch ( ... ) {
        KORVEL_LOG( 30, "Unexpected error checking if file is already downloaded: "
                            << WhatOfCaughtException() );
        return false;
    }
}

// Downloader.h - one run of the downloader: a package file fetched into its hash-named place.

#pragma once

#include <memory>
#include <string>

#include "Download/ProgressFile.h"
#include "Download/URLAuthMap.h"
#include "Runtime/AbsoluteTime.h"

class AdjustableClock;
class AppConfig;
class CRLDatabase;
class FetchableFileFactory;
class LastModifiedCache;
class ScopedTempFile;

namespace Posix {
class ThreadModel;
}  // namespace Posix

// Serves one download and one call of Run. Reports only through files: the progress file's
// final status, the attempt record and the log. The concurrent-download limit is kept with lock
// files in the download folder, shared by every downloader process on the computer.
class Downloader {
public:
    // Throws DetailedException for a target hash other than 64 hexadecimal digits, "0" or empty,
    // and for an output path whose parent is missing or lies inside the download folder; the
    // revocation-list database and the temporary folder may throw too.
    Downloader( Posix::ThreadModel& threadModel,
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
                int concurrentDownloadsLimit );
    virtual ~Downloader();

    Downloader( Downloader const& ) = delete;
    Downloader& operator=( Downloader const& ) = delete;

    // Never throws; the outcome is the progress file's status.
    void Run();
    ProgressFileStatus RunDownload();

    // A HEAD request to the peer, bypassing proxies; true for a 2xx answer.
    virtual bool IsFileAvailableOnPeer( std::string const& url );
    bool MaybeRewriteDownloadURLToPeerServer();
    // Points a URL naming this computer by hostName at 127.0.0.1, keeping scheme, port and path.
    static bool RewriteIfUploadHostIsMyself( std::string& url, std::string const& hostName );
    bool IsFileAlreadyDownloaded( AbsoluteTime sourceLastModified ) const;
    bool HasTargetHash() const;
    bool VerifyHash( std::string const& hash ) const;

    std::string const& URL() const { return m_url; }

    std::string const& TemporaryPath() const;

private:
    Posix::ThreadModel& m_threadModel;
    std::unique_ptr<AdjustableClock> m_clock;
    AppConfig const& m_config;
    std::string m_url;
    std::string m_originalURL;
    std::string m_targetHash;
    std::string m_peerHostsFilePath;
    bool m_bypassLocks;
    std::string m_downloadFolder;
    std::string m_outputFilePath;
    URLAuthMap m_authMap;
    std::unique_ptr<CRLDatabase> m_crlDatabase;
    std::unique_ptr<LastModifiedCache> m_lastModifiedCache;
    ProgressFile m_progressFile;
    int m_concurrentDownloadsLimit;
    std::unique_ptr<FetchableFileFactory> m_factory;
    std::unique_ptr<ScopedTempFile> m_tempFile;
};

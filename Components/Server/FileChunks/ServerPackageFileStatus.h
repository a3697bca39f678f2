// ServerPackageFileStatus.h - what a server records in the database of each package file it
// serves: download identifier or error, download progress and times, and the chunk total.

#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Server/Database/SQLQueryRetry.h"

class AbsoluteTime;
class DatabaseConnectionPool;
class DownloadIdentifier;
class SAConnection;

// One package file recorded for a server (a row of get_server_package_files).
struct ServerPackageFileData {
    std::uint32_t id = 0;
    // The content hash text, also the file's name in the download directory.
    std::string hash;
    std::uint64_t size = 0;
    // The download ID text recorded earlier: identifier text, error text or empty.
    std::string dlid;
    std::string source;
    std::uint32_t download_seconds = 0;
};

// The state of a running URL download as the server last saw it.
struct ServerDownloadStatus {
    std::uint64_t bytesDownloaded = 0;
    std::uint64_t bytesTotal = 0;
    std::uint32_t statusCode = 0;
    // Differs from what was last written to the database.
    bool changed = false;
};

// The statements, each on the connection given (callers run them through SQLQueryRetry). The
// baton flag tells each procedure whether the caller holds the cluster baton.
namespace ServerPackageFileStatus {

// The rows in the order fetched; empty for a server with none.
std::vector<ServerPackageFileData> PickupCompletedFiles( SAConnection& connection,
                                                         std::string const& serverName );
// Status 200 always: an error is carried by the dlid text.
void MarkDownloadComplete( SAConnection& connection,
                           unsigned packageFileId,
                           std::string const& dlid,
                           std::string const& hash,
                           std::uint64_t size,
                           std::string const& serverName,
                           bool baton );
void UpdateLastDownloadTime( SAConnection& connection,
                             unsigned packageFileId,
                             std::string const& serverName,
                             bool baton );
void UpdateDownloadStatus( SAConnection& connection,
                           unsigned packageFileId,
                           ServerDownloadStatus const& status,
                           std::string const& serverName,
                           bool baton );
// Every package_files row that carries the identifier gets the time.
void UpdateLastRequestTime( SAConnection& connection,
                            DownloadIdentifier const& identifier,
                            AbsoluteTime const& time );
// Run by the baton holder alone.
void UpdateTotalChunkCount( SAConnection& connection, double chunkCount );

}  // namespace ServerPackageFileStatus

namespace SQLQueryRetry {

namespace Detail {
void ExecuteOnPool( DatabaseConnectionPool& pool, Run const& run, Runs runs );
}  // namespace Detail

// The work on a connector lent by the pool, which gets it back on every path; otherwise as the
// connector's Execute.
template <typename T>
T Execute( DatabaseConnectionPool& pool,
           typename SQLFunc<T>::type const& work,
           Runs runs = Runs::Plain ) {
    return Detail::Collected<T>(
        work, [&]( Detail::Run const& run ) { Detail::ExecuteOnPool( pool, run, runs ); } );
}

}  // namespace SQLQueryRetry

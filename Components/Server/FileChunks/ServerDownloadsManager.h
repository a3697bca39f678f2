// ServerDownloadsManager.h - the downloads of the server's chunk collection as the download
// catalogue cleaner sees them.

#pragma once

#include <string>
#include <vector>

#include "Download/DownloadIdentifier.h"
#include "Download/DownloadState.h"
#include "Runtime/Interval.h"
#include "Runtime/AbsoluteTime.h"

class ServerDownloadsManager {
public:
    ServerDownloadsManager() = default;
    virtual ~ServerDownloadsManager() = default;

    ServerDownloadsManager( ServerDownloadsManager const& ) = delete;
    ServerDownloadsManager& operator=( ServerDownloadsManager const& ) = delete;

    virtual void SetDownloadExpiration( DownloadIdentifier const& identifier,
                                        Interval<AbsoluteTime> interval ) = 0;
    virtual std::vector<DownloadStatus> StatusOfCompleteDownloads() const = 0;
    // The identifier's data file in the download folder: the folder / its first string.
    virtual std::string GetDownloadIdentifierFile( DownloadIdentifier const& identifier ) const = 0;
    virtual void RemoveDownloadDeletingDataFile( DownloadIdentifier const& identifier ) = 0;
    virtual void RemoveUnfamiliarFilesFromDownloadDirectory() const = 0;
};

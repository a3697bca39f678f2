// DownloadCatalogCleaner.h - removes the downloads of the chunk collection that no package needs
// any more, after a grace period, and unknown files of the collection's folder.

#pragma once

#include "Config/GetterFunc.h"
#include "Runtime/TimeDifference.h"

class Clock;
class ServerDownloadsManager;
class ServerPackageManager;
class StopInterface;

// One run: a complete download that no cached package file names is given an expiration one
// grace period ahead; a later run deletes it once that has passed, unless it is needed again by
// then, which takes its expiration off. An empty set of needed downloads is taken for a failed
// read and stops the run. Logs go to the cleaner's own log.
class DownloadCatalogCleaner {
public:
    DownloadCatalogCleaner( ServerPackageManager& packages,
                            ServerDownloadsManager& downloads,
                            Clock& clock,
                            GetterFunc<TimeDifference> const& gracePeriod );

    void Run( StopInterface& stop );

private:
    ServerPackageManager& m_packages;
    ServerDownloadsManager& m_downloads;
    Clock& m_clock;
    GetterFunc<TimeDifference> const& m_gracePeriod;
};

// The job: one run; every exception is logged.
void RunDownloadCatalogCleaner( ServerPackageManager& packages,
                                ServerDownloadsManager& downloads,
                                Clock& clock,
                                GetterFunc<TimeDifference> const& gracePeriod,
                                StopInterface& stop );

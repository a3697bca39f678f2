// PackageCleaner.h - marks deleted the packages and package files that nothing needs any more.

#pragma once

#include "Config/GetterFunc.h"
#include "Runtime/AbsoluteTime.h"
#include "Runtime/TimeDifference.h"

class Clock;
class DatabaseConnectionPool;
class ServerPackageManager;
class StopInterface;

// One run of three steps, each on its own (a failed step is logged and the next runs): temporary
// packages whose actions are over, package files no live package links to, and URL packages
// nobody asked for during their white-list entry's expiry time. It only marks rows deleted and
// audits deleted packages; files are left to the download catalogue cleaner. Logs go to the
// package cleaner's log.
class PackageCleaner {
public:
    PackageCleaner( DatabaseConnectionPool& pool,
                    ServerPackageManager& packages,
                    GetterFunc<TimeDifference> const& gracePeriod,
                    Clock& clock );

    void Run( AbsoluteTime now, StopInterface& stop );
    void CleanTempPackages( AbsoluteTime now, StopInterface& stop );
    void CleanOrphanedPackageFiles( AbsoluteTime now, StopInterface& stop );
    void CleanExpiredURLPackages( AbsoluteTime now, StopInterface& stop );

private:
    DatabaseConnectionPool& m_pool;
    ServerPackageManager& m_packages;
    GetterFunc<TimeDifference> const& m_gracePeriod;
    Clock& m_clock;
};

// The job: a run at the clock's time; every exception is logged.
void RunPackageCleaner( DatabaseConnectionPool& pool,
                        ServerPackageManager& packages,
                        GetterFunc<TimeDifference> const& gracePeriod,
                        Clock& clock,
                        StopInterface& stop );

// DatabaseBackedSettingsCache.h - the process's settings cache, following the table
// global_settings on a refresh thread of its own and writing changes back to it.

#pragma once

#include <string>

#include "Foundation/Owned.h"
#include "Runtime/ReadWriteLock.h"
#include "SOAP/Caches/SOAPCacheRefresher.h"
#include "SOAP/Caches/SQL/SOAPExistsInDB.h"
#include "Server/Database/SQLConnector.h"
#include "Server/Database/SQLTimestamp.h"
#include "Server/Settings/SettingsCache.h"

// Mirrors global_settings: the refresh thread ("DatabaseBackedSettingsCache") asks every
// global_settings_refresh_interval_seconds whether any row has a newer sequence than the mark and
// then loads only the rows changed since, applying them and only then advancing the mark, so
// readers never see the mark ahead of the content. A failing refresh is logged and keeps both
// content and mark, so the next one retries the same rows. Stored settings are inserted or
// updated on the cache's own connection, with an audit row for changes made by an API user
// (user id not 0). Construction connects, blocking until the database answers or the stop is
// set, and starts the thread; until the first refresh has applied its rows every getter gives
// its default.
class DatabaseBackedSettingsCache : public SOAPCacheRefresher, public SettingsCache {
public:
    DatabaseBackedSettingsCache( SQLConnectionStrings const& strings,
                                 ThreadModel& threadModel,
                                 Clock& clock,
                                 StopInterface& stop,
                                 SQLConnectConfig const& config );

    ~DatabaseBackedSettingsCache() override;

    using SOAPCacheRefresher::ForceRefresh;
    using SOAPCacheRefresher::Refresh;

    // global_settings_refresh_interval_seconds of this very cache, default 1 second.
    TimeDifference GetRefreshInterval() override;
    // soap_cache_refresh_min_ms of this very cache, default 1000 milliseconds.
    TimeDifference GetRefreshMinimumInterval() override;
    void DoRefresh() override;

    // Asks the thread for a refresh that is not forced and waits for it, at most 10 x 1 second.
    bool Refresh() override;
    // The same, regardless of the minimum interval.
    bool ForceRefresh();
    // Whether any row has a sequence above the mark.
    bool NeedsRefresh();

    // The next refresh loads every row.
    void DoResetCache() override;
    bool ExistsSettingInBackingStore( unsigned int id ) override;
    bool ExistsSettingInBackingStore( std::string const& name ) override;
    // Inserts the setting (id 0 and no row of its name, deleted rows included) or updates the
    // row of its id; returns it with the row's id. Failures propagate before anything is audited.
    SystemSetting StoreSettingInBackingStore( SystemSetting const& setting,
                                              unsigned int userId ) override;

    SQLTimestamp GetMarkForTesting() const;

private:
    SQLTimestamp GetMark() const;

    Clock& m_clock;
    Owned<ReadWriteLock*, DisposeByDeleting> m_markLock;
    SQLConnector m_connector;
    // The highest sequence whose rows have been applied.
    SQLTimestamp m_mark;
    SOAPExistsInDB m_exists;
};

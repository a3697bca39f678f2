// SQLiteAppConfigDB.h - where each application keeps its settings database and backup, and their
// upkeep.

#pragma once

#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>

#include "Config/SQLiteAppConfig.h"
#include "Foundation/Exceptions.h"
#include "Foundation/HomeDirectory.h"

class StopInterface;
class ThreadModel;

class SQLiteAppConfigDB {
public:
    enum class AppName : std::uint32_t {
        Server = 0,
        Client = 1,
        ModuleServer = 2,
        ZoneServer = 3,
        ZoneServerHub = 4,
    };

    enum class ActionWhenCorrupt { RestoreFromBackup = 0, Ignore = 1 };

    static constexpr double BUSY_TIMEOUT_SECONDS = 60;

    SQLiteAppConfigDB( AppName app,
                       StopInterface& stop,
                       ThreadModel const& threadModel,
                       ActionWhenCorrupt action );

    AppConfig& GetAppConfig() { return *m_config; }

    SQLiteAppConfig& GetStore() { return *m_config; }

    bool IsCorrupt() const;
    void TryRestore();
    void TryBackup();
    void TryBackupIfNoBackupExists();

    static std::string GetAppNameString( AppName app );
    // Both below the executable's folder: <name>.db and Backup/<name>-backup.db.
    static boost::filesystem::path GetDatabasePath( AppName app );
    static boost::filesystem::path GetBackupPath( AppName app );

private:
    AppName m_app;
    std::string m_path;
    std::unique_ptr<SQLiteAppConfig> m_config;
};

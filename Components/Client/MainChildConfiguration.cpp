// MainChildConfiguration.cpp - listening port, registration back-off and download-folder reset.

#include "Client/MainChildConfiguration.h"

#include <sqlite3.h>

#include <algorithm>

#include <boost/filesystem.hpp>

#include "Foundation/LogStream.h"
#include "Runtime/Pseudorandomizer.h"

namespace fs = boost::filesystem;

char const* const LOCAL_SERVER_SETTINGS_PATH = "/opt/Korvel/KorvelServer/server.db";
char const* const LOCAL_ZONE_SERVER_SETTINGS_PATH = "/opt/Korvel/KorvelZoneServer/zoneserver.db";

namespace {

constexpr unsigned MAX_SERVER_PORT = 65023;

// One numeric setting of a settings database opened read-only; fallback when absent or unreadable.
class ReadOnlySettings {
public:
    explicit ReadOnlySettings( std::string const& path ) {
        if ( sqlite3_open_v2( path.c_str(), &m_db, SQLITE_OPEN_READONLY, nullptr ) != SQLITE_OK ) {
            sqlite3_close( m_db );
            m_db = nullptr;
        }
    }

    ~ReadOnlySettings() { sqlite3_close( m_db ); }

    ReadOnlySettings( ReadOnlySettings const& ) = delete;
    ReadOnlySettings& operator=( ReadOnlySettings const& ) = delete;

    unsigned GetNumeric( char const* key, unsigned fallback ) const {
        if ( m_db == nullptr ) {
            return fallback;
        }
        sqlite3_stmt* statement = nullptr;
        char const* const sql =
            "SELECT value_int FROM app_config_config WHERE key = ?1 AND deleted_flag = 0 "
            "AND value_int IS NOT NULL;";
        unsigned result = fallback;
        if ( sqlite3_prepare_v2( m_db, sql, -1, &statement, nullptr ) == SQLITE_OK &&
             sqlite3_bind_text( statement, 1, key, -1, SQLITE_STATIC ) == SQLITE_OK &&
             sqlite3_step( statement ) == SQLITE_ROW ) {
            result = static_cast<unsigned>( sqlite3_column_int64( statement, 0 ) );
        }
        sqlite3_finalize( statement );
        return std::min( result, MAX_SERVER_PORT );
    }

private:
    sqlite3* m_db = nullptr;
};

bool Exists( std::string const& path ) {
    boost::system::error_code error;
    return fs::symlink_status( path, error ).type() != fs::file_not_found && !error;
}

// Whether path, with its links resolved, lies strictly inside folder.
bool IsInside( fs::path const& path, fs::path const& folder ) {
    boost::system::error_code error;
    fs::path const resolvedFolder = fs::canonical( folder, error );
    if ( error ) {
        return false;
    }
    fs::path const resolved = fs::weakly_canonical( path, error );
    if ( error ) {
        return false;
    }
    auto f = resolvedFolder.begin();
    auto p = resolved.begin();
    for ( ; f != resolvedFolder.end(); ++f, ++p ) {
        if ( p == resolved.end() || *p != *f ) {
            return false;
        }
    }
    return p != resolved.end();
}

void MakeFolder( fs::path const& folder ) {
    boost::system::error_code error;
    fs::create_directories( folder, error );
    if ( error ) {
        KORVEL_LOG( 0, "Failed to mkdir: " << folder.string() << std::endl );
    }
}

}  // namespace

LocalServerPorts ReadLocalServerPorts( std::string const& serverSettingsPath,
                                       std::string const& zoneServerSettingsPath ) {
    LocalServerPorts ports;
    if ( Exists( serverSettingsPath ) ) {
        ports.server = ReadOnlySettings( serverSettingsPath ).GetNumeric( "ServerPort", 0 );
    }
    if ( Exists( zoneServerSettingsPath ) ) {
        ReadOnlySettings const zone( zoneServerSettingsPath );
        unsigned z = zone.GetNumeric( "ZoneServerPort", zone.GetNumeric( "ServerPort", 0 ) );
        // A zone server beside a server on the same port listens one above it.
        if ( z != 0 && ports.server != 0 && z == ports.server ) {
            z = ports.server + 1;
        }
        ports.zoneServer = z;
    }
    return ports;
}

unsigned AdjustListenPort( unsigned listenPort, LocalServerPorts const& local ) {
    if ( listenPort == local.server ) {
        listenPort = listenPort + 1;
    }
    if ( local.zoneServer == listenPort ) {
        listenPort = listenPort + 1 == local.server ? local.zoneServer + 2 : listenPort + 1;
    }
    return listenPort;
}

unsigned RegistrationBackoff::StartRun( unsigned maxSeconds ) {
    unsigned const current = m_next;
    m_next = static_cast<unsigned>( std::min<unsigned long long>( maxSeconds, 2ull * current ) );
    return current;
}

unsigned RegistrationBackoff::DrawWait( unsigned base,
                                        Pseudorandomizer& random,
                                        std::optional<unsigned> debugCap ) {
    unsigned wait = base / 2 + random( base );
    if ( debugCap ) {
        wait = std::min( wait, *debugCap );
    }
    return wait;
}

void ResetDownloadFolder( std::string const& downloadFolder, std::string const& agentFolder ) {
    fs::path const folder( downloadFolder );
    if ( !IsInside( folder, agentFolder ) ) {
        KORVEL_LOG( 0, "Download folder " << downloadFolder << " is outside " << agentFolder
                                          << ": not removed." << std::endl );
        return;
    }
    boost::system::error_code error;
    // A link in place of the folder is removed as a link, never followed.
    fs::remove_all( folder, error );
    if ( error ) {
        KORVEL_LOG( 0, "Failed to remove: " << downloadFolder << std::endl );
    }
    MakeFolder( folder );
    MakeFolder( folder / "Cache" );
}

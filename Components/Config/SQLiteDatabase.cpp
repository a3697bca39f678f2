// SQLiteDatabase.cpp - one connection to an SQLite database.

#include "Config/SQLiteDatabase.h"

#include <sqlite3.h>

#include <new>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "Config/Posix/OwnerOnlyFile.h"
#include "Config/SQLiteStatement.h"
#include "Foundation/FileUtilities.h"
#include "Foundation/LogStream.h"
#include "Runtime/Posix/PosixTime.h"
#include "Runtime/StopInterface.h"

namespace {

// A text made by sqlite3_mprintf, released with sqlite3_free.
class FormattedSQL {
public:
    explicit FormattedSQL( char* text ) : m_text( text ) {
        if ( m_text == nullptr ) {
            throw std::bad_alloc();
        }
    }

    ~FormattedSQL() { sqlite3_free( m_text ); }

    FormattedSQL( FormattedSQL const& ) = delete;
    FormattedSQL& operator=( FormattedSQL const& ) = delete;

    std::string Text() const { return m_text; }

private:
    char* m_text;
};

// Ends a backup whether or not its step succeeded.
class BackupFinisher {
public:
    explicit BackupFinisher( sqlite3_backup* backup ) : m_backup( backup ) {}

    ~BackupFinisher() { sqlite3_backup_finish( m_backup ); }

    BackupFinisher( BackupFinisher const& ) = delete;
    BackupFinisher& operator=( BackupFinisher const& ) = delete;

private:
    sqlite3_backup* m_backup;
};

void CreateMissingParentFolder( std::string const& path ) {
    if ( path == ":memory:" ) {
        return;
    }
    boost::filesystem::path parent = boost::filesystem::path( path ).parent_path();
    if ( !parent.empty() && !boost::filesystem::exists( parent ) ) {
        boost::filesystem::create_directories( parent );
    }
}

bool IsFilePath( std::string const& path ) {
    return !path.empty() && path != ":memory:" && path.compare( 0, 5, "file:" ) != 0;
}

// SQLite's no-follow flag refuses a link anywhere in the name, folders included; only the file
// itself is ours to guard, so SQLite is given the folder's real path.
std::string WithRealFolder( std::string const& path ) {
    boost::filesystem::path const file( path );
    boost::filesystem::path const folder =
        file.has_parent_path() ? file.parent_path() : boost::filesystem::current_path();
    return ( boost::filesystem::canonical( folder ) / file.filename() ).string();
}

}  // namespace

SQLiteDatabase::SQLiteDatabase( std::string const& path )
    : m_handle( nullptr ),
      m_path( path ),
      m_openFlags( PATH_ONLY_OPEN_FLAGS ),
      busyTimeout( 0 ),
      m_sleepClock( &m_clock ),
      m_stop( nullptr ) {
    Open();
}

SQLiteDatabase::SQLiteDatabase( std::string const& path, std::uint32_t flags )
    : m_handle( nullptr ),
      m_path( path ),
      m_openFlags( flags ),
      busyTimeout( 0 ),
      m_sleepClock( &m_clock ),
      m_stop( nullptr ) {
    Open();
}

void SQLiteDatabase::Open() {
    CreateMissingParentFolder( m_path );
    int flags = m_openFlags == PATH_ONLY_OPEN_FLAGS ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE
                                                    : static_cast<int>( m_openFlags );
    std::string name = m_path;
    if ( IsFilePath( m_path ) ) {
        bool const creating = ( flags & SQLITE_OPEN_CREATE ) != 0;
        if ( ClearSQLiteLinks( m_path, creating ) ) {
            // SQLite would make the file 0644 less the umask.
            Posix::CreateOwnerOnlyFile( m_path );
        }
        name = WithRealFolder( m_path );
        flags |= SQLITE_OPEN_NOFOLLOW;
    }
    int result = sqlite3_open_v2( name.c_str(), &m_handle, flags, nullptr );
    if ( result != SQLITE_OK ) {
        // SQLite hands out a connection even when opening fails; it must still be closed.
        sqlite3_close( m_handle );
        m_handle = nullptr;
        throw SQLiteDatabaseException( std::string( "Init failed" ) + ": " +
                                       sqlite3_errstr( result ) );
    }
    sqlite3_busy_handler( m_handle, &SQLiteDatabase::TheBusyHandler, this );
}

SQLiteDatabase::~SQLiteDatabase() {
    sqlite3_close( m_handle );
}

void SQLiteDatabase::ExecuteStatement( std::string const& sql ) const {
    SQLiteStatement statement( *this, sql );
    statement.Execute();
}

void SQLiteDatabase::ExecuteAllStatements( std::string const& sql ) const {
    std::string rest = sql;
    do {
        SQLiteStatement statement( *this, rest, rest );
        statement.Execute();
    } while ( !rest.empty() );
}

void SQLiteDatabase::SetPragma( std::string const& name, std::string const& value ) {
    FormattedSQL sql( sqlite3_mprintf( "PRAGMA %Q = %Q", name.c_str(), value.c_str() ) );
    ExecuteStatement( sql.Text() );
}

void SQLiteDatabase::SetPragma( std::string const& name, std::uint32_t value ) {
    // Formatted as a 64-bit number: a 32-bit signed format would turn values from 2^31 negative.
    FormattedSQL sql(
        sqlite3_mprintf( "PRAGMA %Q = %lld", name.c_str(), static_cast<sqlite3_int64>( value ) ) );
    ExecuteStatement( sql.Text() );
}

std::string SQLiteDatabase::GetPragma( std::string const& name ) const {
    FormattedSQL sql( sqlite3_mprintf( "PRAGMA %Q", name.c_str() ) );
    SQLiteStatement statement( *this, sql.Text() );
    if ( !statement.Execute() ) {
        return "";
    }
    return statement.GetColumnAsString( 0u );
}

bool SQLiteDatabase::IsCorrupt() {
    std::string finding;
    return IsCorrupt( finding );
}

bool SQLiteDatabase::IsCorrupt( std::string& finding ) {
    try {
        SQLiteStatement statement( *this, "pragma integrity_check(1)" );
        if ( !statement.Execute() ) {
            finding.clear();
            return true;
        }
        finding = statement.GetColumnAsString( 0u );
        return finding != "ok";
    } catch ( SQLiteStatementException const& e ) {
        // The statement's own result, not the connection's last error, which another thread's
        // statement on this connection may have replaced meanwhile.
        int primary = e.GetResultCode() & 0xFF;
        if ( primary != SQLITE_CORRUPT && primary != SQLITE_NOTADB ) {
            throw;
        }
        finding = e.what();
        return true;
    }
}

void SQLiteDatabase::IntegrityCheck() {
    if ( IsCorrupt() ) {
        throw SQLiteIntegrityCheckFailed();
    }
}

int SQLiteDatabase::Changes() const {
    return sqlite3_changes( m_handle );
}

int SQLiteDatabase::HandleBusy( int count ) {
    if ( count < 0 ) {
        return 0;
    }
    if ( TimeDifference( count * BUSY_RETRY_SECONDS ) >= busyTimeout ) {
        return 0;
    }
    if ( m_stop != nullptr && m_stop->IsStopped() ) {
        return 0;
    }
    m_sleepClock->SleepFor( BUSY_RETRY_SECONDS );
    return 1;
}

int SQLiteDatabase::TheBusyHandler( void* context, int count ) {
    // SQLite is C: nothing may unwind through it, so a failure here ends the waiting.
    try {
        return static_cast<SQLiteDatabase*>( context )->HandleBusy( count );
    } catch ( ... ) {
        return 0;
    }
}

void SQLiteDatabase::BackupTo( std::string const& path ) {
    SQLiteDatabase destination( path );
    sqlite3_backup* backup =
        sqlite3_backup_init( destination.GetHandle(), "main", m_handle, "main" );
    if ( backup == nullptr ) {
        throw SQLiteDatabaseException( std::string( "Failed to initialize sqlite backup: " ) +
                                       sqlite3_errmsg( destination.GetHandle() ) );
    }
    BackupFinisher finisher( backup );
    int result = sqlite3_backup_step( backup, -1 );
    if ( result != SQLITE_DONE ) {
        throw SQLiteDatabaseException( std::string( "Failed to step sqlite backup: " ) +
                                       sqlite3_errstr( result ) );
    }
}

bool ClearSQLiteLinks( std::string const& path, bool moveMainAside ) {
    bool moved = false;
    if ( moveMainAside &&
         boost::filesystem::is_symlink( boost::filesystem::symlink_status( path ) ) ) {
        std::string const aside = MoveSQLiteFilesAside( path );
        KORVEL_LOG( 0, "Database path \"" << path << "\" is a link; moved it aside to \"" << aside
                                          << "\"" << std::endl );
        moved = true;
    }
    for ( char const* suffix : { "-journal", "-wal", "-shm" } ) {
        std::string const companion = path + suffix;
        if ( FileUtils::RemoveLink( companion ) ) {
            KORVEL_LOG( 0,
                        "Removed the link at database file \"" << companion << "\"" << std::endl );
        }
    }
    return moved;
}

std::string MoveSQLiteFilesAside( std::string const& path ) {
    namespace fs = boost::filesystem;
    // The entry itself, a link included, never what a link points to.
    auto const present = []( std::string const& name ) {
        return fs::exists( fs::symlink_status( name ) );
    };
    std::string const base = path + ".corrupt-" + std::to_string( Posix::NowUnixTimeMillis() );
    std::string aside = base;
    for ( int attempt = 1;
          present( aside ) || present( aside + "-journal" ) || present( aside + "-wal" );
          ++attempt ) {
        aside = base + "-" + std::to_string( attempt );
    }
    if ( present( path ) ) {
        fs::rename( path, aside );
    }
    for ( char const* suffix : { "-journal", "-wal", "-shm" } ) {
        std::string const companion = path + suffix;
        if ( present( companion ) ) {
            fs::rename( companion, aside + suffix );
        }
    }
    return aside;
}

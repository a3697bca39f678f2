// SQLiteDatabase.h - one connection to an SQLite database, with its busy waiting, pragmas,
// integrity check and online backup.

#pragma once

#include <cstdint>
#include <string>

#include "Foundation/Exceptions.h"
#include "Runtime/Clock.h"
#include "Runtime/TimeDifference.h"

struct sqlite3;
class StopInterface;

// A failure of the connection itself: opening it or copying it.
class SQLiteDatabaseException : public DetailedException {
public:
    explicit SQLiteDatabaseException( std::string const& detail )
        : DetailedException( "SQLiteDatabaseException:  " + detail ) {}
};

class SQLiteIntegrityCheckFailed : public DetailedException {
public:
    SQLiteIntegrityCheckFailed() : DetailedException( "SQLiteIntegrityCheckFailed: " ) {}
};

// One open connection to one database file (or ":memory:"), closed with the object. SQLite runs
// in its serialized mode, so several threads may run their own statements on one connection.
// A lock held by another connection is waited out on the calling thread in 0.05 s sleeps until
// busyTimeout is used up or the stop interface reports a stop. Every failure throws.
// Not copyable or movable: SQLite's busy handler keeps the object's address.
class SQLiteDatabase {
public:
    // The open flags recorded for the path-only constructor.
    static constexpr std::uint32_t PATH_ONLY_OPEN_FLAGS = 0xFFFFFFFF;

    // The sleep between two attempts on a locked database.
    static constexpr double BUSY_RETRY_SECONDS = 0.05;

    // Opens read-write, creating the file and its missing parent folders.
    explicit SQLiteDatabase( std::string const& path );

    // Opens with sqlite3_open_v2's flags and the default VFS; missing parent folders are created.
    // A file is never opened through a link (ClearSQLiteLinks runs first, moving a link at the
    // database itself aside only when the flags create).
    SQLiteDatabase( std::string const& path, std::uint32_t flags );

    ~SQLiteDatabase();

    SQLiteDatabase( SQLiteDatabase const& ) = delete;
    SQLiteDatabase& operator=( SQLiteDatabase const& ) = delete;

    // Prepares exactly one statement and steps it once.
    void ExecuteStatement( std::string const& sql ) const;

    // Steps every statement of a script once, in text order.
    void ExecuteAllStatements( std::string const& sql ) const;

    // The name and the value become quoted SQL literals, never SQL text.
    void SetPragma( std::string const& name, std::string const& value );

    void SetPragma( std::string const& name, std::uint32_t value );

    // The pragma's first column of its first row as text; "" when it gives no row.
    std::string GetPragma( std::string const& name ) const;

    // True unless "pragma integrity_check(1)" answers "ok". Only a finding of the check or a
    // corruption result of its statement (SQLITE_CORRUPT, SQLITE_NOTADB) counts as corrupt; any
    // other failure (a lock held elsewhere, I/O, memory) proves nothing and is thrown.
    bool IsCorrupt();

    // The same, leaving in finding the check's first answer or the text of the corruption result.
    bool IsCorrupt( std::string& finding );

    // Throws SQLiteIntegrityCheckFailed when IsCorrupt().
    void IntegrityCheck();

    // Rows changed by the connection's most recent INSERT, UPDATE or DELETE.
    int Changes() const;

    // The busy decision for the count-th retry of one lock conflict: 1 after sleeping 0.05 s, 0 to
    // give up (time-out used up, stop requested, or a negative count).
    int HandleBusy( int count );

    // The function registered with sqlite3_busy_handler; context is the SQLiteDatabase.
    static int TheBusyHandler( void* context, int count );

    sqlite3* GetHandle() const { return m_handle; }

    // The stop interface must outlive the connection or be replaced first.
    void SetStopInterface( StopInterface& stop ) { m_stop = &stop; }

    // Copies the whole database, all pages in one step, into the file at path (created, with its
    // missing parent folders, or overwritten).
    void BackupTo( std::string const& path );

    std::string const& GetPath() const { return m_path; }

    std::uint32_t GetOpenFlags() const { return m_openFlags; }

    // Replaces the clock the busy handler sleeps on; the clock must outlive the connection.
    void SetSleepClockForTesting( Clock const& clock ) { m_sleepClock = &clock; }

private:
    void Open();

    sqlite3* m_handle;
    std::string m_path;
    std::uint32_t m_openFlags;

public:
    // How long the busy handler keeps retrying; 0 (no waiting) after construction. Owners set it
    // directly before handing the connection to other threads.
    TimeDifference busyTimeout;

private:
    CStandardClock m_clock;
    Clock const* m_sleepClock;
    StopInterface* m_stop;
};

// Readies the files of the database at path to be opened without following a link: a link at
// the database's own path is moved aside with its companions, as a corrupt file would be, when
// moveMainAside is set, and a link at its -journal, -wal or -shm is removed. Each is logged.
// Returns whether the database was moved aside. Throws on failure.
bool ClearSQLiteLinks( std::string const& path, bool moveMainAside );

// Renames a damaged database file and its -journal, -wal and -shm files to path + ".corrupt-" +
// the time in milliseconds (and "-N" when that name is taken), keeping them for inspection while
// a fresh database takes the path. Returns the new name of the main file. Throws on failure.
std::string MoveSQLiteFilesAside( std::string const& path );

// WhiteListedURLCache.h - the white list of URLs the server fetches and serves, exact entries by
// URL hash and regular-expression entries.

#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "Download/DownloadChunkID.h"
#include "Foundation/Potential.h"
#include "Runtime/MonotonicTime.h"
#include "Runtime/MutexGuarded.h"
#include "Runtime/TimeDifference.h"
#include "Server/Database/SQLTimestamp.h"

class Clock;
class DatabaseConnectionPool;
class ThreadModel;

// Whether a white-list entry is a regular expression: its text begins with "regex:".
bool IsWhiteListedURLRegex( std::string const& url );
// The expression of such an entry: the text after its "regex:".
std::string WhiteListedURLToRegex( std::string const& url );

// The white list of table white_listed_urls. Exact entries are read one at a time on first use,
// keyed by the URL's 62-byte hash text, and dropped after an hour unused; every regular
// expression is compiled once per change. Any thread may look up; Refresh runs on one thread.
// Each cache has its own read/write lock, never held with the other nor across a database call.
class WhiteListedURLCache {
public:
    struct Info {
        enum Type : std::uint32_t { Exact = 0, Regex = 1 };

        Info() = default;

        Info( unsigned id, std::string const& url, unsigned downloadSeconds, Type type )
            : id( id ), url( url ), download_seconds( downloadSeconds ), type( type ) {}

        std::uint32_t id = 0;
        std::string url;
        std::uint32_t download_seconds = 0;
        Type type = Exact;
        MonotonicTime lastUse;
    };

    // An Info with its expression compiled: case-insensitive, matched against the whole URL.
    // Throws the expression library's error when it does not compile.
    struct RegexInfo : Info {
        explicit RegexInfo( Info const& info );
        bool Matches( std::string const& url ) const;

    private:
        struct Compiled;
        std::shared_ptr<Compiled const> m_compiled;
    };

    static constexpr double kIdleLimitSeconds = 3600;

    WhiteListedURLCache( ThreadModel const& threadModel,
                         Clock const& clock,
                         DatabaseConnectionPool& pool );

    // Drops idle exact entries and reads the rows changed since the last call (every live
    // regular expression on the first); true when the database returned any row.
    bool Refresh();
    bool IsWhiteListed( DownloadChunkID const& id );
    // Absent without a query for an id that is not a URL hash.
    Potential<Info> CheckExactWhiteList( DownloadChunkID const& id );
    // The exact entry of the URL, else the first expression, by its text, that matches the whole
    // URL; that result carries the asked URL.
    Potential<Info> CheckWhiteList( std::string const& url );
    // No database access; last use unchanged.
    bool IsCached( DownloadChunkID const& id ) const;
    Potential<Info> DoCheckExactWhiteList( std::string key );
    // Fills missing chunk_id values; failures are logged and end the migration.
    void EnsureURLsHaveHashes();

    std::size_t RegexCountForTesting() const;

private:
    Clock const& m_clock;
    DatabaseConnectionPool& m_pool;
    SQLTimestampRange m_range;
    bool m_firstLoad = true;
    TimeDifference m_idleLimit;
    ReadWriteGuarded<std::map<std::string, Info>> m_exact;
    ReadWriteGuarded<std::map<std::string, RegexInfo>> m_regexes;
};

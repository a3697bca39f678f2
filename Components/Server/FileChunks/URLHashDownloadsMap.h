// URLHashDownloadsMap.h - which finished download of the package files belongs to a URL hash.

#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "Download/DownloadIdentifier.h"
#include "Foundation/Potential.h"
#include "Foundation/Range.h"
#include "Runtime/MonotonicTime.h"
#include "Runtime/TimeDifference.h"

class Clock;
class DatabaseConnectionPool;

// The key of a URL hash: its lower-case hexadecimal text, cut to 124 characters when it is the
// 126 of the 63-byte form, so both forms of one URL's hash share one key.
std::string URLHashKey( std::string hexText );

// Answers which finished download of package_files belongs to a URL hash: a cache of recent
// answers, else the newest live row whose stored hash starts with the asked one. Only hashes
// with a download are cached; an entry lives at most its lifetime from its first reading, and
// Refresh re-reads the others. Not thread-safe: its owner serialises every call.
class URLHashDownloadsMap {
public:
    struct Entry {
        std::uint32_t id = 0;
        std::string source;
        DownloadIdentifier downloadIdentifier;
        TimeDifference downloadSeconds;
        // When the entry was first read from the database; 0 in an entry made empty.
        MonotonicTime cachedAt;
    };

    static constexpr double kLifetimeSeconds = 3600;

    URLHashDownloadsMap( Clock const& clock, DatabaseConnectionPool& pool );

    // Whether the hash's key is cached; no database, no lifetime check.
    bool IsCached( Range<std::uint8_t const*> hash ) const;
    // The cached entry, also one past its lifetime, else the database's, which is then cached.
    // Absent for a hash that is not 62 or 63 bytes long, without a query. SQLException when the
    // database fails twice; nothing is cached then.
    Potential<Entry> LookupByHash( Range<std::uint8_t const*> hash );
    // LookupByHash of the URL's 63-byte hash.
    Potential<Entry> LookupByURL( std::string const& url );
    // Drops entries read a lifetime ago or earlier and re-reads the others: a deleted row or one
    // whose download identifier is gone or an error removes its entry.
    void Refresh();

    std::size_t SizeForTesting() const { return m_cache.size(); }

private:
    Clock const& m_clock;
    DatabaseConnectionPool& m_pool;
    std::map<std::string, Entry> m_cache;
    TimeDifference m_lifetime;
};

// Equal when source, download identifier and download seconds are; a NaN never equals.
bool operator==( URLHashDownloadsMap::Entry const& a, URLHashDownloadsMap::Entry const& b );

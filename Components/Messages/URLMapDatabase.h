// URLMapDatabase.h - the answers to URL requests: which download holds a URL's content and until
// when, or the error sent for it, in SQLite with an in-memory cache of looked-up mappings.

#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Config/SQLiteDatabase.h"
#include "Config/SQLiteSchema.h"
#include "Config/SQLiteStatement.h"
#include "Download/DownloadIdentifier.h"
#include "Foundation/Potential.h"
#include "Foundation/Range.h"
#include "Messages/ProvidedURLChunk.h"
#include "Runtime/AbsoluteTime.h"
#include "Runtime/MonotonicTime.h"
#include "Runtime/TimeDifference.h"

class Clock;
class DownloadChunkID;
class PublicKey;

// Namespace "url"; version 1 adds the index that lookups by hash prefix range over, version 2 the
// expiration exactly as received beside its whole seconds.
class URLMapDatabaseSchema : public SQLiteSchema {
public:
    std::string GetSchemaNamespace() const override { return "url"; }

    std::uint32_t GetLatestSchemaVersion() const override { return 2; }

    std::string GetMigrationSQL( std::uint32_t version ) const override;
};

// Where a URL chunk came from. Only the server may set an unsigned mapping: a peer could
// otherwise choose the content written to a requested path, so peers relay signed chunks only.
enum class URLChunkSource { Server, Peer };

// Not thread-safe: its owner serialises every call. SQLite locks of other connections are waited
// out for up to 5 seconds.
class URLMapDatabase {
public:
    struct Entry {
        std::uint32_t rowId = 0;  // 0 for an error entry
        std::string url;
        DownloadIdentifier identifier;  // empty for an error entry
        AbsoluteTime expiration{ 0 };
        std::vector<unsigned char> signedMessage;  // empty when unsigned
        std::string errorText;                     // empty for a mapping
        AbsoluteTime errorTime{ 0 };
        MonotonicTime cacheTime{ 0 };  // when read into the cache; 0 for an error entry

        // Only the URL, the identifier and the expiration count.
        friend bool operator==( Entry const& a, Entry const& b );

        // The chunk bytes that answer a request for the URL chunk id: the stored signed bytes for
        // the signed length (nothing, logged, when there are none), the unsigned form otherwise.
        SplitRange<unsigned char*> Serialize( SplitRange<unsigned char*> out,
                                              DownloadChunkID const& id ) const;
    };

    // The rows each table keeps at most until the owner sets another bound.
    static constexpr std::uint32_t kDefaultMaximumRows = 100000;

    URLMapDatabase( Clock const& clock, std::string const& path );

    // Records a mapping; hash is the URL hash it arrived under (62 or 63 bytes, or longer when
    // its first 63 bytes are the URL's hash). A signed mapping is never replaced by an unsigned
    // one.
    void Store( Range<unsigned char const*> hash,
                std::string const& url,
                DownloadIdentifier const& id,
                AbsoluteTime expiration,
                Potential<Range<unsigned char const*>> signedMessage );

    // The error recorded for the URL, else its mapping that expired less than the grace period
    // ago; empty for a hash that is not a URL hash.
    Potential<Entry> LookupByHash( Range<unsigned char const*> hash );
    Potential<Entry> LookupByURL( std::string const& url );
    // The answers of LookupByHash for many hashes, in their order, with one database read.
    std::vector<Potential<Entry>> LookupByHashes(
        std::vector<std::vector<unsigned char>> const& hashes );

    void RecordError( Range<unsigned char const*> hash,
                      std::string const& error,
                      Potential<Range<unsigned char const*>> signedMessage );
    void ClearError( Range<unsigned char const*> hash );
    void DoClearError( std::string const& key );
    void Remove( std::string const& url );
    void Purge();
    bool IsCached( Range<unsigned char const*> hash ) const;

    // Parses a provided URL chunk received under hash and records it. A signed chunk (62-byte
    // hash) must verify with key; an unsigned one is taken from the server only.
    void AcceptURLChunk( Range<unsigned char const*> hash,
                         Range<unsigned char const*> message,
                         PublicKey const& key,
                         URLChunkSource source );
    // The same for an owner that may have no server key: without one a signed chunk is refused.
    void AcceptURLChunk( Range<unsigned char const*> hash,
                         Range<unsigned char const*> message,
                         PublicKey const* key,
                         URLChunkSource source );

    SQLiteDatabase& Database() { return m_database; }

    TimeDifference cacheLifetime{ 3600 };
    TimeDifference purgeGracePeriod{ 3600 };
    ProvidedURLChunkAPIVersions::Versions apiVersion = ProvidedURLChunkAPIVersions::V0;
    // Each table keeps the rows written last; older ones go first.
    std::uint32_t maximumRows = kDefaultMaximumRows;

private:
    enum Table { kMappings = 0, kErrors = 1 };

    // Row counts kept as rows are written and deleted, so that keeping to maximumRows costs no
    // walk over the table; -1 while unknown (at first, and after a failed write), then counted.
    std::int64_t RowCount( Table table );
    void Counted( Table table, std::int64_t delta );
    template <typename Write>
    void Tracked( Table table, Write const& write );
    template <typename Writes>
    void InTransaction( Writes const& writes );
    void TrimTable( Table table );
    void BindDeadlines( SQLiteStatement& statement ) const;
    // Asked full hashes (hex) by their errors' key.
    using HashesByKey = std::unordered_map<std::string, std::vector<std::string>>;
    // Hashes read by one statement of LookupByHashes.
    static constexpr std::size_t BATCH_SIZE = 250;
    // Reads the rows of asked[from] and the hashes after it, up to BATCH_SIZE of them.
    void ReadBatch( std::vector<std::vector<unsigned char>> const& hashes,
                    std::vector<std::size_t> const& asked,
                    std::size_t from,
                    HashesByKey const& byKey,
                    std::unordered_map<std::string, std::pair<Entry, bool>>& rows );
    // From a lookup's rows, into rows by hash text: per asked hash its error, else its mapping;
    // true for a mapping.
    void CollectRows( SQLiteStatement& statement,
                      HashesByKey const& byKey,
                      std::unordered_map<std::string, std::pair<Entry, bool>>& rows );
    // Reads a lookup's current row into entry; true for a mapping, false for an error.
    bool ReadEntry( SQLiteStatement& row, Entry& entry );

    Clock const& m_clock;
    SQLiteDatabase m_database;
    std::map<std::string, Entry> m_cache;
    // Prepared once: a lookup that misses the cache costs a step, not a compilation.
    SQLiteStatement m_lookup;
    // Prepared at their first use.
    std::unique_ptr<SQLiteStatement> m_batchLookup;
    std::unique_ptr<SQLiteStatement> m_scanLookup;
    std::int64_t m_rowCounts[2] = { -1, -1 };
};

// The URL key of a hash: its hexadecimal text, cut to 124 characters for the 63-byte form.
std::string MakeURLKey( Range<unsigned char const*> hash );

// Moves the text cache "UrlMapCache" that older versions kept in folder into the database, then
// deletes it. Every failure but that of the existence check is logged and passed over.
void MigrateUrlMapCache( std::string const& folder, URLMapDatabase& database );

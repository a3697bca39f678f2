// URLMapDatabase.cpp - storing, looking up, purging and migrating URL mappings and errors.

#include "Messages/URLMapDatabase.h"

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <unordered_map>

#include <boost/filesystem/operations.hpp>

#include "Config/SQLiteStatement.h"
#include "Config/SQLiteTransaction.h"
#include "Cryptosystem/Authentication.h"
#include "Cryptosystem/HashAlgorithms.h"
#include "Cryptosystem/Keys.h"
#include "Download/DownloadChunkID.h"
#include "Download/URLHashCreator.h"
#include "Foundation/ContainerFormats.h"
#include "Foundation/Hex.h"
#include "Foundation/InStream.h"
#include "Foundation/LogStream.h"
#include "Foundation/NumericConversion.h"
#include "Foundation/StreamFormats.h"
#include "Runtime/Clock.h"

namespace fs = boost::filesystem;

namespace {

void Log( unsigned level, std::string const& text ) {
    LogStream log( level, LogName::General, GetDynamicLogThreshold() );
    log << text;
}

Range<unsigned char const*> BytesOf( std::vector<unsigned char> const& bytes ) {
    return Range<unsigned char const*>( bytes.data(), bytes.data() + bytes.size() );
}

Range<unsigned char const*> BytesOf( std::string const& text ) {
    auto const* begin = reinterpret_cast<unsigned char const*>( text.data() );
    return Range<unsigned char const*>( begin, begin + text.size() );
}

void BindMessage( SQLiteStatement& statement,
                  Potential<Range<unsigned char const*>> const& message ) {
    if ( message.Exists() ) {
        statement.BindBlobParameter( "signed_message", message.Get() );
    } else {
        statement.BindNullParameter( "signed_message" );
    }
}

std::vector<unsigned char> BlobColumn( SQLiteStatement& statement, char const* name ) {
    Range<unsigned char const*> const blob = statement.GetColumnAsBlob( name );
    return std::vector<unsigned char>( blob.begin(), blob.end() );
}

DownloadIdentifier ParseIdentifier( std::string const& text ) {
    std::istringstream stream( text );
    DownloadIdentifier id;
    if ( !ReadDownloadIdentifierLines( stream, id ) ) {
        throw DetailedException( "Failed to read the download identifier of a URL mapping" );
    }
    return id;
}

// A statement kept prepared starts afresh; a failure of its previous run was reported then.
void Restart( SQLiteStatement& statement ) {
    try {
        statement.Reset();
    } catch ( SQLiteStatementException const& ) {
    }
}

std::string IdentifierText( DownloadIdentifier const& id ) {
    std::ostringstream stream;
    stream << id;
    return stream.str();
}

}  // namespace

std::string URLMapDatabaseSchema::GetMigrationSQL( std::uint32_t version ) const {
    switch ( version ) {
    case 0:
        return "CREATE TABLE url_maps (  id integer not null,  url nvarchar(2048) not null,  "
               "url_hash nvarchar(128) not null,  download_identifier text not null,  expiration "
               "integer not null,  signed_message blob,  UNIQUE( url ),  PRIMARY KEY( id ));\n"
               "CREATE TABLE url_map_errors (  id integer not null,  url_hash nvarchar(128) not "
               "null,  error_code nvarchar(2048) not null,  timestamp integer not null,  "
               "signed_message blob,  UNIQUE( url_hash ),  PRIMARY KEY( id ));\n";
    case 1:
        // Lookups by hash prefix range over this index instead of scanning the table.
        return "CREATE INDEX url_maps_url_hash ON url_maps ( url_hash );\n";
    case 2:
        // The expiration as the server sent it: whole seconds alone would serve a fractional or
        // far expiration back changed once the entry left the cache.
        return "ALTER TABLE url_maps ADD COLUMN exact_expiration real;\n";
    default:
        return "";
    }
}

std::string MakeURLKey( Range<unsigned char const*> hash ) {
    std::string key = HexEncode( hash );
    if ( key.size() == 2 * URLHashCreator::kSHA504Size ) {
        key.resize( 2 * URLHashCreator::kSHA496Size );
    }
    return key;
}

bool operator==( URLMapDatabase::Entry const& a, URLMapDatabase::Entry const& b ) {
    return a.url == b.url && a.identifier == b.identifier &&
           a.expiration.Seconds() == b.expiration.Seconds();
}

SplitRange<unsigned char*> URLMapDatabase::Entry::Serialize( SplitRange<unsigned char*> out,
                                                             DownloadChunkID const& id ) const {
    if ( URLHashCreator::IsURLHashSigned( id.size() ) ) {
        if ( signedMessage.empty() ) {
            Log( 0, "Expected a signed ProvidedURLChunk message, but empty!" );
            return out;
        }
        return out << BytesOf( signedMessage );
    }
    if ( identifier == DownloadIdentifier() ) {
        return SerializeURLChunkNoSig( out, errorText, identifier, errorTime );
    }
    return SerializeURLChunkNoSig( out, url, identifier, expiration );
}

namespace {

// The statements kept prepared need the tables: the schema is brought up to date first.
SQLiteDatabase& Migrated( SQLiteDatabase& database ) {
    database.busyTimeout = TimeDifference( 5 );
    URLMapDatabaseSchema().Migrate( database );
    database.busyTimeout = TimeDifference( 5 );
    return database;
}

}  // namespace

namespace {

// The columns of the lookups: an error (kind 0) or a mapping (kind 1) with its stored hash.
char const kErrorColumns[] =
    "SELECT 0 AS kind, url_hash AS hash, 0 AS id, '' AS url, error_code AS text, timestamp AS "
    "time, NULL AS exact, signed_message";
char const kMappingColumns[] =
    "SELECT 1, url_hash, id, url, download_identifier, expiration, exact_expiration, "
    "signed_message";
// A mapping not yet past the grace period.
char const kFresh[] = "COALESCE( exact_expiration > :exact_deadline, expiration > :deadline )";

}  // namespace

URLMapDatabase::URLMapDatabase( Clock const& clock, std::string const& path )
    : m_clock( clock ),
      m_database( path ),
      // One statement, so that a lookup that misses the cache takes one read lock, not two: the
      // URL's error (kind 0) hides its mapping (kind 1). url_hash holds the 126-character form:
      // a 124-character prefix matches through its length and a full hash matches itself; every
      // stored character is a lowercase hex digit, so below "g".
      m_lookup( Migrated( m_database ),
                "SELECT 0 AS kind, 0 AS id, '' AS url, error_code AS text, timestamp AS time, "
                "NULL AS exact, signed_message FROM url_map_errors WHERE url_hash = :url_key "
                "UNION ALL SELECT * FROM ( SELECT 1, id, url, download_identifier, expiration, "
                "exact_expiration, signed_message FROM url_maps WHERE url_hash >= :url_hash AND "
                "url_hash < :url_hash_end AND COALESCE( exact_expiration > :exact_deadline, "
                "expiration > :deadline ) LIMIT 1 ) ORDER BY kind LIMIT 1" ) {}

void URLMapDatabase::Store( Range<unsigned char const*> hash,
                            std::string const& url,
                            DownloadIdentifier const& id,
                            AbsoluteTime expiration,
                            Potential<Range<unsigned char const*>> signedMessage ) {
    if ( id == DownloadIdentifier() ) {
        throw DetailedException( "Cannot store an empty DownloadIdentifier" );
    }
    if ( url.empty() ) {
        throw DetailedException( "Cannot store an empty URL" );
    }
    std::vector<unsigned char> const urlHash = URLHashCreator::CreateSHA504Hash( BytesOf( url ) );
    std::size_t const n = std::min( hash.size(), urlHash.size() );
    if ( !URLHashCreator::IsURLHash( n ) ) {
        throw DetailedException( "Store received a chunk that is not a URLChunk" );
    }
    if ( !std::equal( hash.begin(), hash.begin() + long( n ), urlHash.begin() ) ) {
        throw DetailedException(
            "Provided URL Hash does not match the URL inside the ProvidedURLChunk" );
    }
    Potential<Entry> const found = LookupByHash( BytesOf( urlHash ) );
    if ( found.Exists() && !found.Get().signedMessage.empty() && !signedMessage.Exists() ) {
        Log( 10, "Ignoring unsigned ProvidedURLChunk message since a signed one already is set" );
        return;
    }
    std::string const key = MakeURLKey( BytesOf( urlHash ) );
    // One transaction: one sync of the file, and no error cleared without its mapping written.
    InTransaction( [&] {
        DoClearError( key );
        Tracked( kMappings, [&] {
            SQLiteStatement existing( m_database, "SELECT id FROM url_maps WHERE url = :url" );
            existing.BindStringParameter( "url", url );
            bool const replaces = existing.FetchNext();
            SQLiteStatement statement(
                m_database,
                "REPLACE into url_maps ( url, url_hash, download_identifier, "
                "expiration, exact_expiration, signed_message ) VALUES  (:url, :url_hash, :dlid, "
                ":expiration, :exact_expiration, :signed_message )" );
            statement.BindStringParameter( "url", url );
            statement.BindStringParameter( "url_hash", HexEncode( BytesOf( urlHash ) ) );
            statement.BindStringParameter( "dlid", IdentifierText( id ) );
            statement.BindInt64Parameter( "expiration", AbsoluteTime_to_int64_t( expiration ) );
            statement.BindDoubleParameter( "exact_expiration", expiration.Seconds() );
            BindMessage( statement, signedMessage );
            statement.Execute();
            Counted( kMappings, replaces ? 0 : 1 );
        } );
        TrimTable( kMappings );
    } );

    auto const cached = m_cache.find( key );
    if ( cached != m_cache.end() ) {
        Entry& entry = cached->second;
        entry.url = url;
        entry.identifier = id;
        entry.expiration = expiration;
        entry.signedMessage = signedMessage.Exists()
                                  ? std::vector<unsigned char>( signedMessage.Get().begin(),
                                                                signedMessage.Get().end() )
                                  : std::vector<unsigned char>();
        entry.errorText.clear();
    }
}

namespace {

char const* const kTableNames[] = { "url_maps", "url_map_errors" };

}  // namespace

std::int64_t URLMapDatabase::RowCount( Table table ) {
    if ( m_rowCounts[table] < 0 ) {
        SQLiteStatement count( m_database,
                               std::string( "SELECT COUNT(*) FROM " ) + kTableNames[table] );
        count.FetchNext();
        m_rowCounts[table] = count.GetColumnAsInt64( 0u );
    }
    return m_rowCounts[table];
}

void URLMapDatabase::Counted( Table table, std::int64_t delta ) {
    if ( m_rowCounts[table] >= 0 ) {
        m_rowCounts[table] += delta;
    }
}

template <typename Write>
void URLMapDatabase::Tracked( Table table, Write const& write ) {
    try {
        write();
    } catch ( ... ) {
        m_rowCounts[table] = -1;  // counted afresh next time
        throw;
    }
}

template <typename Writes>
void URLMapDatabase::InTransaction( Writes const& writes ) {
    try {
        SQLiteTransaction transaction( m_database, SQLiteTransaction::Immediate );
        writes();
        transaction.Commit();
    } catch ( ... ) {
        m_rowCounts[kMappings] = m_rowCounts[kErrors] = -1;  // a rollback undid what was counted
        throw;
    }
}

void URLMapDatabase::TrimTable( Table table ) {
    std::int64_t const excess = RowCount( table ) - std::int64_t( maximumRows );
    if ( excess <= 0 ) {
        return;
    }
    // The oldest rows have the lowest ids: every write replaces the whole row.
    std::string const name( kTableNames[table] );
    Tracked( table, [&] {
        SQLiteStatement doomed( m_database,
                                "SELECT id, url_hash FROM " + name + " ORDER BY id LIMIT :excess" );
        doomed.BindInt64Parameter( "excess", excess );
        std::int64_t last = 0;
        while ( doomed.FetchNext() ) {
            last = doomed.GetColumnAsInt64( 0u );
            std::string key = doomed.GetColumnAsString( 1u );
            key.resize( std::min( key.size(), 2 * URLHashCreator::kSHA496Size ) );
            m_cache.erase( key );
        }
        SQLiteStatement remove( m_database, "DELETE FROM " + name + " WHERE id <= :last" );
        remove.BindInt64Parameter( "last", last );
        remove.Execute();
        Counted( table, -m_database.Changes() );
    } );
}

Potential<URLMapDatabase::Entry> URLMapDatabase::LookupByHash( Range<unsigned char const*> hash ) {
    if ( !URLHashCreator::IsURLHash( hash.size() ) ) {
        return {};
    }
    std::string const key = MakeURLKey( hash );
    auto const cached = m_cache.find( key );
    if ( cached != m_cache.end() ) {
        return cached->second;
    }

    std::string const prefix = HexEncode( hash );
    Restart( m_lookup );
    m_lookup.BindStringParameter( "url_key", key );
    m_lookup.BindStringParameter( "url_hash", prefix );
    m_lookup.BindStringParameter( "url_hash_end", prefix + "g" );
    BindDeadlines( m_lookup );
    if ( !m_lookup.FetchNext() ) {
        return {};
    }
    // A pending read would hold the shared lock against writers.
    try {
        Entry entry;
        if ( ReadEntry( m_lookup, entry ) ) {
            m_cache[key] = entry;
        }
        Restart( m_lookup );
        return entry;
    } catch ( ... ) {
        Restart( m_lookup );
        throw;
    }
}

void URLMapDatabase::BindDeadlines( SQLiteStatement& statement ) const {
    AbsoluteTime const deadline = m_clock.Now() - purgeGracePeriod;
    statement.BindInt64Parameter( "deadline", AbsoluteTime_to_int64_t( deadline ) );
    statement.BindDoubleParameter( "exact_deadline", deadline.Seconds() );
}

bool URLMapDatabase::ReadEntry( SQLiteStatement& row, Entry& entry ) {
    entry.signedMessage = BlobColumn( row, "signed_message" );
    if ( row.GetColumnAsInt32( "kind" ) == 0 ) {
        entry.errorText = row.GetColumnAsString( "text" );
        entry.errorTime = int64_t_to_AbsoluteTime( row.GetColumnAsInt64( "time" ) );
        return false;  // errors are not cached
    }
    entry.rowId = Narrow<std::uint32_t>( row.GetColumnAsInt32( "id" ) );
    entry.url = row.GetColumnAsString( "url" );
    // Rows written before the exact column existed have whole seconds only.
    entry.expiration = row.IsColumnNull( "exact" )
                           ? int64_t_to_AbsoluteTime( row.GetColumnAsInt64( "time" ) )
                           : AbsoluteTime( row.GetColumnAsDouble( "exact" ) );
    entry.identifier = ParseIdentifier( row.GetColumnAsString( "text" ) );
    entry.cacheTime = m_clock.NowMonotonic();
    return true;
}

std::vector<Potential<URLMapDatabase::Entry>> URLMapDatabase::LookupByHashes(
    std::vector<std::vector<unsigned char>> const& hashes ) {
    std::vector<Potential<Entry>> entries( hashes.size() );
    // Full hashes are read from the database together; the rare short hash is looked up alone,
    // in its turn. A stored hash always has the full length, so for a full hash the single
    // lookup's prefix range is equality.
    std::vector<std::size_t> asked;
    // The asked full hashes by their errors' key.
    HashesByKey byKey;
    for ( std::size_t i = 0; i < hashes.size(); ++i ) {
        if ( hashes[i].size() == URLHashCreator::kSHA504Size ) {
            asked.push_back( i );
            byKey[MakeURLKey( BytesOf( hashes[i] ) )].push_back( HexEncode( BytesOf( hashes[i] ) ) );
        }
    }
    std::unordered_map<std::string, std::pair<Entry, bool>> rows;
    if ( asked.empty() ) {
        // Nothing for the database to answer.
    } else if ( RowCount( kMappings ) + RowCount( kErrors ) <= std::int64_t( asked.size() ) ) {
        // Tables no larger than the question are read whole: one pass instead of a probe each.
        if ( !m_scanLookup ) {
            m_scanLookup = std::make_unique<SQLiteStatement>(
                m_database, std::string( kErrorColumns ) + " FROM url_map_errors UNION ALL " +
                                kMappingColumns + " FROM url_maps WHERE " + kFresh );
        }
        Restart( *m_scanLookup );
        BindDeadlines( *m_scanLookup );
        CollectRows( *m_scanLookup, byKey, rows );
    } else {
        for ( std::size_t from = 0; from < asked.size(); from += BATCH_SIZE ) {
            ReadBatch( hashes, asked, from, byKey, rows );
        }
    }
    // In order, as one lookup after another: a mapping read for one hash is cached before the
    // next hash is looked at.
    for ( std::size_t i = 0; i < hashes.size(); ++i ) {
        Range<unsigned char const*> const hash = BytesOf( hashes[i] );
        if ( hash.size() != URLHashCreator::kSHA504Size ) {
            entries[i] = LookupByHash( hash );
            continue;
        }
        std::string const key = MakeURLKey( hash );
        auto const cached = m_cache.find( key );
        if ( cached != m_cache.end() ) {
            entries[i] = cached->second;
            continue;
        }
        auto const found = rows.find( HexEncode( hash ) );
        if ( found != rows.end() ) {
            entries[i] = found->second.first;
            if ( found->second.second ) {
                m_cache[key] = found->second.first;
            }
        }
    }
    return entries;
}

void URLMapDatabase::ReadBatch( std::vector<std::vector<unsigned char>> const& hashes,
                                std::vector<std::size_t> const& asked,
                                std::size_t from,
                                HashesByKey const& byKey,
                                std::unordered_map<std::string, std::pair<Entry, bool>>& rows ) {
    if ( !m_batchLookup ) {
        // Parameters 1 to BATCH_SIZE are the errors' keys, the next BATCH_SIZE the full hashes;
        // unused ones stay null and match nothing.
        std::string errorKeys;
        std::string mappingHashes;
        for ( std::size_t n = 1; n <= BATCH_SIZE; ++n ) {
            errorKeys.append( n == 1 ? "?" : ",?" ).append( std::to_string( n ) );
            mappingHashes.append( n == 1 ? "?" : ",?" ).append( std::to_string( BATCH_SIZE + n ) );
        }
        m_batchLookup = std::make_unique<SQLiteStatement>(
            m_database, std::string( kErrorColumns ) + " FROM url_map_errors WHERE url_hash IN ( " +
                            errorKeys + " ) UNION ALL " + kMappingColumns +
                            " FROM url_maps WHERE url_hash IN ( " + mappingHashes + " ) AND " +
                            kFresh );
    }
    SQLiteStatement& batch = *m_batchLookup;
    Restart( batch );
    for ( std::size_t n = 0; n < BATCH_SIZE; ++n ) {
        std::uint32_t const slot = static_cast<std::uint32_t>( n + 1 );
        std::uint32_t const mappingSlot = static_cast<std::uint32_t>( slot + BATCH_SIZE );
        if ( from + n < asked.size() ) {
            Range<unsigned char const*> const hash = BytesOf( hashes[asked[from + n]] );
            batch.BindStringParameter( slot, MakeURLKey( hash ) );
            batch.BindStringParameter( mappingSlot, HexEncode( hash ) );
        } else {
            batch.BindNullParameter( slot );
            batch.BindNullParameter( mappingSlot );
        }
    }
    BindDeadlines( batch );
    CollectRows( batch, byKey, rows );
}

void URLMapDatabase::CollectRows( SQLiteStatement& statement,
                                  HashesByKey const& byKey,
                                  std::unordered_map<std::string, std::pair<Entry, bool>>& rows ) {
    try {
        while ( statement.FetchNext() ) {
            std::string const hash = statement.GetColumnAsString( "hash" );
            if ( statement.GetColumnAsInt32( "kind" ) == 0 ) {
                auto const asked = byKey.find( hash );
                if ( asked == byKey.end() ) {
                    continue;
                }
                Entry entry;
                ReadEntry( statement, entry );
                // An error hides the mapping of every hash of its key.
                for ( std::string const& full : asked->second ) {
                    rows[full] = std::make_pair( entry, false );
                }
                continue;
            }
            auto const asked = byKey.find( hash.substr( 0, 2 * URLHashCreator::kSHA496Size ) );
            if ( asked == byKey.end() ||
                 std::find( asked->second.begin(), asked->second.end(), hash ) ==
                     asked->second.end() ||
                 rows.count( hash ) != 0 ) {
                continue;
            }
            Entry entry;
            ReadEntry( statement, entry );
            rows.emplace( hash, std::make_pair( std::move( entry ), true ) );
        }
    } catch ( ... ) {
        Restart( statement );
        throw;
    }
    Restart( statement );
}

Potential<URLMapDatabase::Entry> URLMapDatabase::LookupByURL( std::string const& url ) {
    return LookupByHash( BytesOf( URLHashCreator::CreateSHA504Hash( BytesOf( url ) ) ) );
}

void URLMapDatabase::RecordError( Range<unsigned char const*> hash,
                                  std::string const& error,
                                  Potential<Range<unsigned char const*>> signedMessage ) {
    if ( !URLHashCreator::IsURLHash( hash.size() ) ) {
        throw DetailedException( "RecordError received a chunk that is not a URLChunk" );
    }
    Potential<Entry> const found = LookupByHash( hash );
    if ( found.Exists() && !found.Get().signedMessage.empty() && !signedMessage.Exists() ) {
        Log( 10,
             "Ignoring unsigned ProvidedURLChunk error message since a signed one already is set" );
        return;
    }
    AbsoluteTime timestamp = m_clock.Now();
    if ( found.Exists() && found.Get().identifier == DownloadIdentifier() &&
         found.Get().errorText == error ) {
        timestamp = found.Get().errorTime;
    }
    std::string const key = MakeURLKey( hash );
    m_cache.erase( key );
    InTransaction( [&] {
        Tracked( kErrors, [&] {
            SQLiteStatement existing( m_database,
                                      "SELECT id FROM url_map_errors WHERE url_hash = :url_hash" );
            existing.BindStringParameter( "url_hash", key );
            bool const replaces = existing.FetchNext();
            SQLiteStatement statement( m_database,
                                       "REPLACE into url_map_errors ( url_hash, error_code, "
                                       "timestamp, signed_message )  values ( :url_hash, :error, "
                                       ":timestamp, :signed_message )" );
            statement.BindStringParameter( "url_hash", key );
            statement.BindStringParameter( "error", error );
            statement.BindInt64Parameter( "timestamp", AbsoluteTime_to_int64_t( timestamp ) );
            BindMessage( statement, signedMessage );
            statement.Execute();
            Counted( kErrors, replaces ? 0 : 1 );
        } );
        TrimTable( kErrors );
    } );
}

void URLMapDatabase::ClearError( Range<unsigned char const*> hash ) {
    std::string const key = MakeURLKey( hash );
    m_cache.erase( key );
    DoClearError( key );
}

void URLMapDatabase::DoClearError( std::string const& key ) {
    Tracked( kErrors, [&] {
        SQLiteStatement statement( m_database,
                                   "DELETE from url_map_errors WHERE url_hash = :url_hash" );
        statement.BindStringParameter( "url_hash", key );
        statement.Execute();
        Counted( kErrors, -m_database.Changes() );
    } );
}

void URLMapDatabase::Remove( std::string const& url ) {
    m_cache.erase( URLHashCreator::CreateSHA496HashString( url ) );
    Tracked( kMappings, [&] {
        SQLiteStatement statement( m_database, "DELETE from url_maps where url = :url" );
        statement.BindStringParameter( "url", url );
        statement.Execute();
        Counted( kMappings, -m_database.Changes() );
    } );
}

void URLMapDatabase::Purge() {
    AbsoluteTime const deadline = m_clock.Now() - purgeGracePeriod;
    std::pair<Table, char const*> const deletions[] = {
        { kMappings, "DELETE from url_maps WHERE expiration < :deadline" },
        { kErrors, "DELETE from url_map_errors WHERE timestamp < :deadline" } };
    for ( auto const& deletion : deletions ) {
        Table const table = deletion.first;
        char const* const sql = deletion.second;
        Tracked( table, [&] {
            SQLiteStatement statement( m_database, sql );
            statement.BindInt64Parameter( "deadline", AbsoluteTime_to_int64_t( deadline ) );
            statement.Execute();
            Counted( table, -m_database.Changes() );
        } );
    }
    MonotonicTime const monotonicDeadline = m_clock.NowMonotonic() - cacheLifetime;
    for ( auto it = m_cache.begin(); it != m_cache.end(); ) {
        if ( it->second.cacheTime <= monotonicDeadline || it->second.expiration < deadline ) {
            it = m_cache.erase( it );
        } else {
            ++it;
        }
    }
}

bool URLMapDatabase::IsCached( Range<unsigned char const*> hash ) const {
    return m_cache.count( MakeURLKey( hash ) ) != 0;
}

void URLMapDatabase::AcceptURLChunk( Range<unsigned char const*> hash,
                                     Range<unsigned char const*> message,
                                     PublicKey const& key,
                                     URLChunkSource source ) {
    AcceptURLChunk( hash, message, &key, source );
}

void URLMapDatabase::AcceptURLChunk( Range<unsigned char const*> hash,
                                     Range<unsigned char const*> message,
                                     PublicKey const* key,
                                     URLChunkSource source ) {
    ProvidedURLChunk chunk;
    Potential<Range<unsigned char const*>> signedMessage;
    if ( URLHashCreator::IsURLHashSigned( hash.size() ) ) {
        if ( key == nullptr ) {
            throw DetailedException( "No server key to check a signed ProvidedURLChunk" );
        }
        std::unique_ptr<AuthenticationVerifier> const verifier(
            key->NewVerifier( GetProtocol314Hash() ) );
        chunk = ParseURLChunkAndVerify( message, *verifier, hash, apiVersion );
        signedMessage = message;
    } else {
        if ( source == URLChunkSource::Peer ) {
            throw DetailedException( "Refusing an unsigned ProvidedURLChunk from a peer" );
        }
        chunk = ParseURLChunkNoVerify( message );
    }
    if ( !( chunk.expiration > m_clock.Now() - purgeGracePeriod ) ) {
        throw DetailedException( "Cannot store an expired URLChunk." );
    }
    if ( chunk.downloadIdentifier == DownloadIdentifier() ) {
        RecordError( hash, chunk.url, signedMessage );
    } else {
        Store( hash, chunk.url, chunk.downloadIdentifier, chunk.expiration, signedMessage );
    }
}

void MigrateUrlMapCache( std::string const& folder, URLMapDatabase& database ) {
    fs::path const path = fs::path( folder ) / "UrlMapCache";
    if ( !fs::exists( path ) ) {
        return;
    }
    Log( 0, "Migrating UrlMapCache" );

    struct Mapping {
        std::string url;
        DownloadIdentifier identifier;
        AbsoluteTime expiration;
    };

    std::map<DownloadChunkID, Mapping> mappings;
    try {
        std::ifstream file;
        file.exceptions( std::ios::badbit | std::ios::failbit );
        file.open( path.string(), std::ios::binary );
        InStreamFromIStream in( file );
        std::map<DownloadChunkID, Mapping> read;
        AbsoluteTimeFormat const time{ TimeDifference( 1 ) };
        ReadFormatted( in, MultilineContainer(), [&read, &time]( InStream& stream ) {
            DownloadChunkID id;
            Mapping mapping;
            stream.MatchLiteral( "(" );
            stream >> id;
            stream.MatchLiteral( "=>" );
            stream.MatchLiteral( "(" );
            stream >> mapping.url;
            stream.MatchLiteral( "=>" );
            stream.MatchLiteral( "(" );
            stream >> mapping.identifier;
            stream.MatchLiteral( "=>" );
            ReadFormatted( stream, time, mapping.expiration );
            stream.MatchLiteral( ")" );
            stream.MatchLiteral( ")" );
            stream.MatchLiteral( ")" );
            read.emplace( std::move( id ), std::move( mapping ) );
        } );
        mappings.swap( read );
    } catch ( ... ) {
        Log( 0, "Error loading UrlMapCache: " + path.string() );
    }
    for ( auto const& [id, mapping] : mappings ) {
        try {
            if ( mapping.identifier == DownloadIdentifier() ) {
                database.RecordError( id.AsRange(), mapping.url, {} );
            } else {
                database.Store(
                    BytesOf( URLHashCreator::CreateSHA504Hash( BytesOf( mapping.url ) ) ),
                    mapping.url, mapping.identifier, mapping.expiration, {} );
            }
        } catch ( ... ) {
            Log( 0, "Error migrating UrlMapCache entry: " + WhatOfCaughtException() );
        }
    }
    try {
        fs::remove( path );
    } catch ( ... ) {
        Log( 0, "Error deleting file: " + path.string() + ": " + WhatOfCaughtException() );
    }
}

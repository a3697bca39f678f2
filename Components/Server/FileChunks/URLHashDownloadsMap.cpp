// URLHashDownloadsMap.cpp - which finished download of the package files belongs to a URL hash.

#include "Server/FileChunks/URLHashDownloadsMap.h"

#include <sstream>

#include "Download/URLHashCreator.h"
#include "Foundation/Hex.h"
#include "Foundation/LogStream.h"
#include "Runtime/Clock.h"
#include "Server/Database/KorvelDatabaseQuery.h"
#include "Server/Database/SQLCommand.h"
#include "Server/FileChunks/ServerPackageFileStatus.h"

namespace {

// The stored hash starts with the asked one: a range on the column's index ("C" collation, so
// text orders by bytes and every hexadecimal text below :h || 'g' that is not below :h starts
// with :h). A substring() comparison would read every row of the table.
KorvelDatabaseQuery const& LookupQuery() {
    static KorvelDatabaseQuery const query = KorvelDatabaseQuery().All(
        "SELECT id, source, source_url_hash, download_identifier, download_seconds "
        "  FROM package_files "
        "  WHERE id = ( "
        "      SELECT max(id) FROM package_files "
        "      WHERE source_url_hash >= :source_url_hash "
        "      AND source_url_hash < :source_url_hash_end "
        "      AND deleted_flag = 0 "
        "      AND download_identifier is not null AND download_identifier != '' "
        "      AND download_identifier NOT LIKE 'ERROR:%' "
        "  )",
        0 );
    return query;
}

// Reads the download identifier column into the entry; false when it is empty, an error or
// does not parse.
bool ReadDownloadIdentifier( SQLCommand& command, URLHashDownloadsMap::Entry& entry ) {
    std::string const text = command.GetStringOr( "download_identifier", std::string() );
    if ( text.empty() || text.find( "ERROR: " ) != std::string::npos ) {
        return false;
    }
    try {
        std::istringstream stream( text );
        DownloadIdentifier identifier;
        stream >> identifier;
        if ( stream.fail() ) {
            throw DetailedException( "unreadable download identifier" );
        }
        entry.downloadIdentifier = identifier;
        return true;
    } catch ( ... ) {
        KORVEL_LOG( 10, "URLHashDownloadsMap: Error parsing download identifier '"
                            << text << "': " << WhatOfCaughtException() );
        return false;
    }
}

void ReadColumns( SQLCommand& command, URLHashDownloadsMap::Entry& entry ) {
    entry.id = command.GetNumeric( "id" );
    entry.source = command.GetStringOr( "source", std::string() );
    entry.downloadSeconds = TimeDifference( command.GetNumericOr( "download_seconds", 0 ) );
}

}  // namespace

std::string URLHashKey( std::string hexText ) {
    if ( hexText.size() == 2 * URLHashCreator::kSHA504Size ) {
        hexText.resize( 2 * URLHashCreator::kSHA496Size );
    }
    return hexText;
}

URLHashDownloadsMap::URLHashDownloadsMap( Clock const& clock, DatabaseConnectionPool& pool )
    : m_clock( clock ), m_pool( pool ), m_lifetime( kLifetimeSeconds ) {}

bool URLHashDownloadsMap::IsCached( Range<std::uint8_t const*> hash ) const {
    return m_cache.count( URLHashKey( HexEncode( hash ) ) ) != 0;
}

Potential<URLHashDownloadsMap::Entry> URLHashDownloadsMap::LookupByHash(
    Range<std::uint8_t const*> hash ) {
    if ( hash.size() == 0 || !URLHashCreator::IsURLHash( hash.size() ) ) {
        return {};
    }
    std::string const text = HexEncode( hash );
    std::string const key = URLHashKey( text );
    auto const cached = m_cache.find( key );
    if ( cached != m_cache.end() ) {
        return cached->second;
    }
    Potential<Entry> found = SQLQueryRetry::Execute<Potential<Entry>>(
        m_pool, [&]( SAConnection& connection ) -> Potential<Entry> {
            SQLCommand command( connection, LookupQuery() );
            command.SetParam( "source_url_hash", text );
            command.SetParam( "source_url_hash_end", text + "g" );
            command.Execute();
            if ( !command.FetchNext() ) {
                return {};
            }
            Entry entry;
            if ( !ReadDownloadIdentifier( command, entry ) ) {
                return {};
            }
            ReadColumns( command, entry );
            return entry;
        } );
    if ( !found.Exists() ) {
        return {};
    }
    found.Get().cachedAt = m_clock.NowMonotonic();
    m_cache[key] = found.Get();
    return found;
}

Potential<URLHashDownloadsMap::Entry> URLHashDownloadsMap::LookupByURL( std::string const& url ) {
    std::vector<unsigned char> const hash = URLHashCreator::CreateSHA504Hash(
        Range<unsigned char const*>( reinterpret_cast<unsigned char const*>( url.data() ),
                                     reinterpret_cast<unsigned char const*>( url.data() ) +
                                         url.size() ) );
    return LookupByHash( Range<std::uint8_t const*>( hash.data(), hash.data() + hash.size() ) );
}

void URLHashDownloadsMap::Refresh() {
    MonotonicTime const threshold = m_clock.NowMonotonic() - m_lifetime;
    for ( auto i = m_cache.begin(); i != m_cache.end(); ) {
        if ( i->second.cachedAt.Seconds() <= threshold.Seconds() ) {
            i = m_cache.erase( i );
        } else {
            ++i;
        }
    }
    if ( m_cache.empty() ) {
        return;
    }
    std::string ids;
    for ( auto const& [key, entry] : m_cache ) {
        ids += ( ids.empty() ? "" : "," ) + std::to_string( entry.id );
    }
    SQLQueryRetry::Execute<void>( m_pool, [&]( SAConnection& connection ) {
        // The ids are only those the database itself returned.
        SQLCommand command(
            connection,
            KorvelDatabaseQuery().All(
                "SELECT id, source, source_url_hash, download_identifier, download_seconds, "
                "deleted_flag   FROM package_files WHERE id IN (" +
                    ids + ")",
                0 ) );
        command.Execute();
        while ( command.FetchNext() ) {
            std::string const key =
                URLHashKey( command.GetStringOr( "source_url_hash", std::string() ) );
            if ( command.GetNumericOr( "deleted_flag", 0 ) != 0 ) {
                m_cache.erase( key );
                continue;
            }
            Entry& entry = m_cache[key];
            if ( !ReadDownloadIdentifier( command, entry ) ) {
                m_cache.erase( key );
                continue;
            }
            ReadColumns( command, entry );
        }
    } );
}

bool operator==( URLHashDownloadsMap::Entry const& a, URLHashDownloadsMap::Entry const& b ) {
    return a.source == b.source && a.downloadIdentifier == b.downloadIdentifier &&
           a.downloadSeconds.Seconds() == b.downloadSeconds.Seconds();
}

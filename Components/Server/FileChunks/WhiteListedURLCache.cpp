// WhiteListedURLCache.cpp - the white list of URLs the server fetches and serves.

#include "Server/FileChunks/WhiteListedURLCache.h"

#include <set>
#include <vector>

#include <boost/regex.hpp>

#include "Download/URLHashCreator.h"
#include "Foundation/Hex.h"
#include "Foundation/LogStream.h"
#include "Runtime/Clock.h"
#include "Server/Database/DatabaseConnectionPool.h"
#include "Server/Database/KorvelDatabaseQuery.h"
#include "Server/Database/SQLCommand.h"
#include "Server/FileChunks/ServerPackageFileStatus.h"
#include "Server/FileChunks/URLHashDownloadsMap.h"

namespace {

constexpr char kRegexPrefix[] = "regex:";
constexpr std::size_t kRegexPrefixLength = sizeof kRegexPrefix - 1;

std::string KeyOf( DownloadChunkID const& id ) {
    std::vector<std::uint8_t> const& bytes = id.Bytes();
    return URLHashKey(
        HexEncode( Range<unsigned char const*>( bytes.data(), bytes.data() + bytes.size() ) ) );
}

// A range on the index of chunk_id ("C" collation): the stored 126-digit hash starts with the
// 124-digit key.
KorvelDatabaseQuery const& LookupQuery() {
    static KorvelDatabaseQuery const query = KorvelDatabaseQuery().All(
        "SELECT id, url, download_seconds   FROM white_listed_urls "
        "  WHERE chunk_id >= :hash AND chunk_id < :hash_end AND deleted_flag = 0",
        0 );
    return query;
}

}  // namespace

bool IsWhiteListedURLRegex( std::string const& url ) {
    return url.compare( 0, kRegexPrefixLength, kRegexPrefix ) == 0;
}

std::string WhiteListedURLToRegex( std::string const& url ) {
    return IsWhiteListedURLRegex( url ) ? url.substr( kRegexPrefixLength ) : url;
}

struct WhiteListedURLCache::RegexInfo::Compiled {
    boost::regex expression;
};

WhiteListedURLCache::RegexInfo::RegexInfo( Info const& info ) : Info( info ) {
    auto compiled = std::make_shared<Compiled>();
    compiled->expression.assign( WhiteListedURLToRegex( info.url ), boost::regex::icase );
    m_compiled = std::move( compiled );
}

bool WhiteListedURLCache::RegexInfo::Matches( std::string const& url ) const {
    return boost::regex_match( url, m_compiled->expression );
}

WhiteListedURLCache::WhiteListedURLCache( ThreadModel const& threadModel,
                                          Clock const& clock,
                                          DatabaseConnectionPool& pool )
    : m_clock( clock ),
      m_pool( pool ),
      m_idleLimit( kIdleLimitSeconds ),
      m_exact( threadModel ),
      m_regexes( threadModel ) {}

Potential<WhiteListedURLCache::Info> WhiteListedURLCache::DoCheckExactWhiteList( std::string key ) {
    {
        auto exact = m_exact.Write();
        auto const found = exact->find( key );
        if ( found != exact->end() ) {
            found->second.lastUse = m_clock.NowMonotonic();
            return found->second;
        }
    }
    Potential<Info> read = SQLQueryRetry::Execute<Potential<Info>>(
        m_pool, [&]( SAConnection& connection ) -> Potential<Info> {
            SQLCommand command( connection, LookupQuery() );
            command.SetParam( "hash", key );
            command.SetParam( "hash_end", key + "g" );
            command.Execute();
            if ( !command.FetchNext() ) {
                return {};
            }
            std::string const url = command.GetStringOr( "url", std::string() );
            return Info( command.GetNumeric( "id" ), url,
                         command.GetNumericOr( "download_seconds", 0 ),
                         IsWhiteListedURLRegex( url ) ? Info::Regex : Info::Exact );
        } );
    if ( !read.Exists() ) {
        return {};
    }
    read.Get().lastUse = m_clock.NowMonotonic();
    m_exact.Write()->emplace( key, read.Get() );
    return read;
}

Potential<WhiteListedURLCache::Info> WhiteListedURLCache::CheckExactWhiteList(
    DownloadChunkID const& id ) {
    if ( id.size() == 0 || !URLHashCreator::IsURLHash( id.size() ) ) {
        return {};
    }
    return DoCheckExactWhiteList( KeyOf( id ) );
}

bool WhiteListedURLCache::IsWhiteListed( DownloadChunkID const& id ) {
    return CheckExactWhiteList( id ).Exists();
}

Potential<WhiteListedURLCache::Info> WhiteListedURLCache::CheckWhiteList( std::string const& url ) {
    if ( url.empty() ) {
        return {};
    }
    Potential<Info> exact = DoCheckExactWhiteList( URLHashCreator::CreateSHA496HashString( url ) );
    if ( exact.Exists() ) {
        return exact;
    }
    auto regexes = m_regexes.Read();
    for ( auto const& [text, entry] : *regexes ) {
        bool matches = false;
        try {
            matches = entry.Matches( url );
        } catch ( std::exception const& error ) {
            // An expression too complex for the matcher's limits answers no for this URL; the
            // other expressions are still tried.
            KORVEL_LOG( 0, "Skipped white-list expression " << text << " for URL " << url << ": "
                                                          << error.what() );
        }
        if ( matches ) {
            Info info = entry;
            info.url = url;
            return info;
        }
    }
    return {};
}

bool WhiteListedURLCache::IsCached( DownloadChunkID const& id ) const {
    return m_exact.Read()->count( KeyOf( id ) ) != 0;
}

std::size_t WhiteListedURLCache::RegexCountForTesting() const {
    return m_regexes.Read()->size();
}

bool WhiteListedURLCache::Refresh() {
    if ( m_firstLoad ) {
        EnsureURLsHaveHashes();
    }
    std::set<std::uint32_t> cachedIds;
    {
        MonotonicTime const now = m_clock.NowMonotonic();
        auto exact = m_exact.Write();
        for ( auto i = exact->begin(); i != exact->end(); ) {
            if ( i->second.lastUse.Seconds() <= ( now - m_idleLimit ).Seconds() ) {
                i = exact->erase( i );
            } else {
                cachedIds.insert( i->second.id );
                ++i;
            }
        }
    }
    SQLTimestampRange const previous = m_range;
    {
        DatabaseConnectionPool::Connection connector = m_pool.GetConection();
        SQLTimestampRange const next =
            MakeNextSQLTimestampRange( *connector, m_range, "white_listed_urls" );
        if ( next.high == m_range.high && !m_firstLoad ) {
            return false;
        }
        m_range = next;
    }
    bool changed = false;
    std::set<std::uint32_t> changedIds;
    std::vector<Info> items;
    // A window whose rows could not be read is read again by the next refresh.
    struct RestoreOnFailure {
        SQLTimestampRange& range;
        SQLTimestampRange previous;
        bool armed = true;
        ~RestoreOnFailure() {
            if ( armed ) {
                range = previous;
            }
        }
    } restore{ m_range, previous };
    SQLQueryRetry::Execute<void>( m_pool, [&]( SAConnection& connection ) {
        changed = false;
        changedIds.clear();
        items.clear();
        SQLCommand command(
            connection,
            KorvelDatabaseQuery().All(
                "SELECT id, url, download_seconds, deleted_flag   FROM white_listed_urls "
                "  WHERE ( :first_load = 1 AND deleted_flag = 0 ) OR "
                "        ( :first_load = 0 AND sequence > :seq_min AND sequence <= :seq_max )",
                0 ) );
        command.SetParam( "first_load", m_firstLoad ? 1u : 0u );
        m_range.low.Bind( connection, command.Param( "seq_min" ) );
        m_range.high.Bind( connection, command.Param( "seq_max" ) );
        command.Execute();
        while ( command.FetchNext() ) {
            changed = true;
            std::uint32_t const id = command.GetNumeric( "id" );
            changedIds.insert( id );
            if ( command.GetNumericOr( "deleted_flag", 0 ) == 1 ) {
                continue;
            }
            std::string const url = command.GetStringOr( "url", std::string() );
            unsigned const seconds = command.GetNumericOr( "download_seconds", 0 );
            if ( IsWhiteListedURLRegex( url ) ) {
                items.emplace_back( id, url, seconds, Info::Regex );
            } else if ( cachedIds.count( id ) != 0 ) {
                // Exact entries are never loaded in bulk, only refreshed while cached.
                items.emplace_back( id, url, seconds, Info::Exact );
            }
        }
    } );
    restore.armed = false;
    if ( !changedIds.empty() ) {
        {
            auto exact = m_exact.Write();
            for ( auto i = exact->begin(); i != exact->end(); ) {
                i = changedIds.count( i->second.id ) != 0 ? exact->erase( i ) : std::next( i );
            }
        }
        auto regexes = m_regexes.Write();
        for ( auto i = regexes->begin(); i != regexes->end(); ) {
            i = changedIds.count( i->second.id ) != 0 ? regexes->erase( i ) : std::next( i );
        }
    }
    for ( Info const& item : items ) {
        if ( item.type == Info::Exact ) {
            m_exact.Write()->emplace( URLHashCreator::CreateSHA496HashString( item.url ), item );
            continue;
        }
        try {
            RegexInfo compiled( item );
            m_regexes.Write()->emplace( item.url, std::move( compiled ) );
        } catch ( boost::regex_error const& error ) {
            KORVEL_LOG( 0, "Invalid WhiteListedURL regex found in database: " << error.what() );
        }
    }
    m_firstLoad = false;
    m_range.low = m_range.high;
    return changed;
}

void WhiteListedURLCache::EnsureURLsHaveHashes() {
    try {
        std::set<std::string> urls;
        SQLQueryRetry::Execute<void>( m_pool, [&]( SAConnection& connection ) {
            urls.clear();
            SQLCommand command( connection,
                                KorvelDatabaseQuery().All(
                                    "SELECT url FROM white_listed_urls "
                                    "  WHERE deleted_flag = 0 AND (chunk_id is null or chunk_id = '') "
                                    "       AND url NOT LIKE 'regex:%'",
                                    0 ) );
            command.Execute();
            while ( command.FetchNext() ) {
                urls.insert( command.GetStringOr( "url", std::string() ) );
            }
        } );
        if ( urls.empty() ) {
            return;
        }
        KORVEL_LOG( 10, "WhiteListedURLCache found " << static_cast<unsigned long>( urls.size() )
                                                     << " URLs without hashes to migrate" );
        for ( std::string const& url : urls ) {
            SQLQueryRetry::Execute<void>( m_pool, [&]( SAConnection& connection ) {
                SQLCommand command(
                    connection,
                    KorvelDatabaseQuery().All(
                        "UPDATE white_listed_urls   SET chunk_id = :hash "
                        "  WHERE url = :url AND deleted_flag = 0 AND (chunk_id is null or "
                        "chunk_id = '')",
                        0 ) );
                command.SetParam( "hash", URLHashCreator::CreateSHA504HashString( url ) );
                command.SetParam( "url", url );
                command.Execute();
            } );
        }
    } catch ( ... ) {
        KORVEL_LOG( 0, "Error updating hashes of white_listed_urls table: "
                           << WhatOfCaughtException() );
    }
}

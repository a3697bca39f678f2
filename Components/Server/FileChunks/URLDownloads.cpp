// URLDownloads.cpp - which URL package files of this server need fetching, the downloads the
// downloader program runs for them, and the results read from their progress files.

#include <boost/filesystem/operations.hpp>

#include "Download/DownloadProgress.h"
#include "Download/PrivateTargets.h"
#include "Foundation/LogStream.h"
#include "Foundation/StringHelpers.h"
#include "Foundation/StringUtilities.h"
#include "Runtime/Clock.h"
#include "Server/Database/KorvelDatabaseQuery.h"
#include "Server/Database/SQLCommand.h"
#include "Server/FileChunks/KDownloaderRunner.h"
#include "Server/FileChunks/RequestFileChunksHandler.h"
#include "Server/FileChunks/ServerPackageFileStatus.h"

namespace fs = boost::filesystem;

namespace {

std::uint64_t NumericOf( SQLCommand& command, char const* name ) {
    SAField& field = command.Field( name );
    if ( field.isNull() ) {
        return 0;
    }
    try {
        return std::stoull( field.asString() );
    } catch ( ... ) {
        return 0;
    }
}

// A LIKE pattern matching the text anywhere, the text's own wildcards escaped.
std::string ContainsPattern( std::string const& text ) {
    std::string pattern = "%";
    for ( char c : text ) {
        if ( c == '%' || c == '_' || c == '\\' ) {
            pattern += '\\';
        }
        pattern += c;
    }
    return pattern + "%";
}

}  // namespace

std::vector<RequestFileChunksHandler::DownloadURLData> RequestFileChunksHandler::PickupDownloadURLs(
    SAConnection& connection,
    std::string const& serverName,
    std::vector<std::string>& uploadHostURLs,
    std::set<std::string>& uploadHosts ) {
    AbsoluteTime const now = m_clock.Now();
    uploadHostURLs.clear();
    uploadHosts.clear();
    {
        SQLCommand hosts( connection, KorvelDatabaseQuery().All( "select host, url from upload_hosts", 0 ) );
        hosts.Execute();
        while ( hosts.FetchNext() ) {
            uploadHostURLs.push_back( hosts.GetStringOr( "url", std::string() ) );
            uploadHosts.insert(
                TrimWhiteSpace( ToLowerASCIICopy( hosts.GetStringOr( "host", std::string() ) ) ) );
        }
    }
    SQLCommand command( connection, KorvelDatabaseQuery().Procedure( "get_server_package_files_urls",
                                                                     ":server_name" ) );
    KorvelDatabaseQuery::BindLongTextColumn( connection, command.Param( "server_name" ), serverName );
    command.Execute();
    std::vector<DownloadURLData> urls;
    std::set<unsigned> seen;
    while ( command.FetchNext() ) {
        unsigned const id = command.GetNumeric( "id" );
        if ( !seen.insert( id ).second ) {
            continue;
        }
        DownloadURLData data;
        data.id = id;
        data.url = command.GetStringOr( "source", std::string() );
        data.hash = command.GetStringOr( "hash", std::string() );
        data.download_identifier = command.GetStringOr( "download_identifier", std::string() );
        data.download_seconds = command.GetNumericOr( "download_seconds", 0 );
        data.download_start_time = command.GetAbsoluteTimeOr( "download_start_time", AbsoluteTime( 0 ) );
        data.download_progress_time =
            command.GetAbsoluteTimeOr( "download_progress_time", AbsoluteTime( 0 ) );
        data.download_status = command.GetNumericOr( "download_status", 0 );
        data.bytes_downloaded = NumericOf( command, "bytes_downloaded" );
        data.bytes_total = NumericOf( command, "bytes_total" );
        data.agent_requested = command.GetNumericOr( "agent_requested", 0 ) != 0;
        if ( IsDownloadNeeded( data, now ) ) {
            urls.push_back( std::move( data ) );
        }
    }
    return urls;
}

bool RequestFileChunksHandler::IsDownloadNeeded( DownloadURLData const& data, AbsoluteTime now ) const {
    if ( data.download_identifier.empty() || IsErrorDLID( data.download_identifier ) ) {
        return true;
    }
    if ( data.download_seconds != 0 ) {
        if ( now > data.download_start_time + TimeDifference( double( data.download_seconds ) ) ||
             data.download_status != 200 ) {
            return true;
        }
    } else if ( data.download_status != 200 &&
                ( data.bytes_downloaded < data.bytes_total || data.bytes_total == 0 ) &&
                now > data.download_progress_time &&
                ( now - data.download_progress_time ).Seconds() < m_downloadStalledIntervalSeconds.load() ) {
        return true;
    }
    // The hash names a file in the download folder only when it is a plain name.
    if ( data.hash.empty() || data.hash.find_first_of( "/\\" ) != std::string::npos ||
         data.hash.find_first_not_of( '.' ) == std::string::npos ) {
        return true;
    }
    boost::system::error_code error;
    fs::file_status const status = fs::status( fs::path( m_downloadDirectory ) / data.hash, error );
    if ( error && status.type() != fs::file_not_found ) {
        return false;
    }
    return !fs::exists( status );
}

std::vector<unsigned> RequestFileChunksHandler::TriggerDownloads(
    std::string const&,
    std::vector<DownloadURLData>& urls,
    std::map<unsigned, std::pair<std::string, std::uint64_t>>& completed,
    std::map<unsigned, DownloadStatus>& statuses,
    std::set<unsigned>& correlated ) {
    completed.clear();
    AbsoluteTime const now = m_clock.Now();
    TimeDifference const stalled( m_downloadStalledIntervalSeconds.load() );
    unsigned const verbosity = m_diagnosticsVerbosity.load();
    m_lastDownloadQueueSize = 0;
    m_lastDownloadQueue.Lock()->clear();
    m_lastTriggeredCount = 0;
    m_lastTriggeredDownloads.Lock()->clear();
    m_lastCorrelatedCount = 0;
    m_lastCorrelatedDownloads.Lock()->clear();

    std::map<std::string, std::vector<std::size_t>> byURL;
    for ( std::size_t i = 0; i < urls.size(); ++i ) {
        byURL[urls[i].url].push_back( i );
    }
    auto const progressPath = [this]( unsigned id ) {
        return ( fs::path( m_downloadDirectory ) / ( "DownloadProgress_" + std::to_string( id ) ) ).string();
    };
    // A progress file that cannot be read is that file's problem alone: it is logged and the
    // file is left as if it had none.
    std::map<unsigned, Potential<DownloadProgressData>> progress;
    auto const progressOf = [&]( unsigned id ) -> Potential<DownloadProgressData> const& {
        auto const known = progress.find( id );
        if ( known != progress.end() ) {
            return known->second;
        }
        Potential<DownloadProgressData> read;
        try {
            read = MaybeGetDownloadProgress( progressPath( id ) );
        } catch ( ... ) {
            KORVEL_LOG( 10, "Skipped unreadable progress file of package file " << id << ": "
                                                                              << WhatOfCaughtException() );
        }
        return progress.emplace( id, read ).first->second;
    };

    for ( std::size_t i = 0; i < urls.size(); ++i ) {
        unsigned const id = urls[i].id;
        Potential<DownloadProgressData> const& p = progressOf( id );
        if ( !p.Exists() || !p.Get().IsRecent( now, stalled ) || p.Get().status != 200 ) {
            continue;
        }
        m_retrySeconds[id] = 0;
        DownloadProgressData const& done = p.Get();
        if ( done.bytesRead != done.bytesTotal || done.bytesTotal == 0 || done.hash.empty() ) {
            continue;
        }
        if ( !urls[i].hash.empty() && urls[i].download_seconds == 0 && done.hash != urls[i].hash ) {
            KORVEL_LOG( 10, "Completed progress file has the wrong hash: id=" << id );
            continue;
        }
        completed.emplace( id, std::make_pair( done.hash, done.bytesTotal ) );
        statuses.erase( id );
        if ( urls[i].url.empty() ) {
            continue;
        }
        for ( std::size_t j : byURL[urls[i].url] ) {
            DownloadURLData const& other = urls[j];
            if ( j == i || completed.count( other.id ) != 0 ) {
                continue;
            }
            // Another file of the URL takes the result only when it expects nothing else.
            if ( !other.hash.empty() && other.download_seconds == 0 && other.hash != done.hash ) {
                continue;
            }
            completed.emplace( other.id, std::make_pair( done.hash, done.bytesTotal ) );
            statuses.erase( other.id );
            correlated.insert( other.id );
            ++m_lastCorrelatedCount;
            if ( verbosity >= 40 ) {
                m_lastCorrelatedDownloads.Lock()->push_back( other );
            }
        }
    }

    std::vector<unsigned> started;
    for ( std::size_t i = 0; i < urls.size(); ++i ) {
        DownloadURLData& data = urls[i];
        if ( completed.count( data.id ) != 0 ) {
            continue;
        }
        if ( data.download_seconds != 0 ) {
            data.hash.clear();
        }
        ++m_lastDownloadQueueSize;
        if ( verbosity >= 40 ) {
            m_lastDownloadQueue.Lock()->push_back( data );
        }
        Potential<DownloadProgressData> const& p = progressOf( data.id );
        if ( p.Exists() && p.Get().IsRecent( now, stalled ) ) {
            DownloadProgressData const& running = p.Get();
            auto const known = statuses.find( data.id );
            if ( known == statuses.end() ) {
                DownloadStatus added;
                added.bytesDownloaded = running.bytesRead;
                added.bytesTotal = running.bytesTotal;
                added.statusCode = running.status;
                added.changed = true;
                statuses.emplace( data.id, added );
            } else if ( known->second.bytesDownloaded != running.bytesRead ||
                        known->second.bytesTotal != running.bytesTotal ||
                        known->second.statusCode != running.status ) {
                known->second.bytesDownloaded = running.bytesRead;
                known->second.bytesTotal = running.bytesTotal;
                known->second.statusCode = running.status;
                known->second.changed = true;
            }
            // An unchanged entry keeps its flag: one whose write failed is written later.
            continue;
        }
        if ( m_downloaderRunner.IsDownloading( data.url ) ) {
            continue;
        }
        unsigned const r = m_retrySeconds[data.id];
        double delay = 0;
        if ( r != 0 ) {
            delay = double( m_collectionRandomizer( r ) + r / 2 );
        }
        if ( data.download_start_time + TimeDifference( delay ) < now &&
             started.size() < m_maxDownloadProcessesPerBatch.load() ) {
            if ( verbosity >= 40 ) {
                m_lastTriggeredDownloads.Lock()->push_back( data );
            }
            m_packageFileStatus.AddProperty( "Download Triggered",
                                             std::to_string( data.id ) + " - " + data.url );
            started.push_back( data.id );
            TriggerDownload( data );
            auto const status = statuses.find( data.id );
            if ( status != statuses.end() ) {
                status->second = DownloadStatus();
            }
        }
    }
    m_lastTriggeredCount = static_cast<std::uint32_t>( started.size() );
    return started;
}

void RequestFileChunksHandler::TriggerDownload( DownloadURLData const& data ) {
    unsigned r = m_retrySeconds[data.id];
    if ( r == 0 ) {
        r = m_initialRetrySeconds.load() / 2;
    }
    r = 2 * r;
    r = std::min( r, m_maxRetrySeconds.load() );
    m_retrySeconds[data.id] = r;
    fs::path const folder( m_downloadDirectory );
    std::string const progress = ( folder / ( "DownloadProgress_" + std::to_string( data.id ) ) ).string();
    std::string const uploadHosts = ( folder / "upload_hosts.txt" ).string();
    if ( data.agent_requested ) {
        m_downloaderRunner.TriggerDownload( data.url, data.hash, progress, uploadHosts,
                                            PrivateHostsAllowedFor( data.url ) );
    } else {
        m_downloaderRunner.TriggerDownload( data.url, data.hash, progress, uploadHosts );
    }
}

std::set<std::string> RequestFileChunksHandler::PrivateHostsAllowedFor( std::string const& url ) {
    std::string const host = HostOfURL( url );
    if ( host.empty() ) {
        return {};
    }
    bool const named = SQLQueryRetry::Execute<bool>( m_databasePool, [&]( SAConnection& connection ) {
        // Entries an administrator made: not expressions, and not made from an expression's
        // match, which an agent's request can bring about.
        SQLCommand command(
            connection,
            KorvelDatabaseQuery().All( "select url from white_listed_urls where deleted_flag = 0 "
                                       "and pattern_id is null and url not like 'regex:%' and "
                                       "lower( url ) like :host",
                                       0 ) );
        command.SetParam( "host", ContainsPattern( host ) );
        command.Execute();
        bool found = false;
        while ( command.FetchNext() ) {
            found = found || HostOfURL( command.GetStringOr( "url", std::string() ) ) == host;
        }
        return found;
    } );
    if ( !named ) {
        return {};
    }
    return { host };
}

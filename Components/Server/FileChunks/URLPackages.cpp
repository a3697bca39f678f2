// URLPackages.cpp - white-listed URLs that agents ask for become hidden packages; refused URLs
// are remembered for a week and tried again when the white list changes.

#include <boost/regex.hpp>

#include "Download/URLHashCreator.h"
#include "Foundation/Exceptions.h"
#include "Foundation/HTMLEscape.h"
#include "Foundation/LogStream.h"
#include "Runtime/Clock.h"
#include "SOAP/Commands/SOAPUtilities.h"
#include "Server/Database/DatabaseConnectionPool.h"
#include "Server/Database/KorvelDatabaseQuery.h"
#include "Server/Database/SQLCommand.h"
#include "Server/FileChunks/RequestFileChunksHandler.h"
#include "Server/FileChunks/ServerPackageFileStatus.h"

namespace {

constexpr double kFailedURLLifetimeSeconds = 604800;

// The name agents give the file: what follows the URL's last '/' or '\'.
std::string FileNameOfURL( std::string const& url ) {
    std::size_t const slash = url.find_last_of( "/\\" );
    return slash == std::string::npos ? url : url.substr( slash + 1 );
}

bool HasControlCharacter( std::string const& text ) {
    for ( char c : text ) {
        unsigned char const u = static_cast<unsigned char>( c );
        if ( u < 0x20 || u == 0x7f ) {
            return true;
        }
    }
    return false;
}

// Why agents could not write the URL's file under its name, or empty when they can.
std::string PackageFileNameFault( std::string const& url, std::string const& fileName ) {
    if ( fileName.empty() ) {
        return "empty file name";
    }
    if ( fileName == "." || fileName == ".." ) {
        return "file name is a folder reference";
    }
    if ( fileName.size() > RequestFileChunksHandler::kMaxPackageFileNameBytes ) {
        return "file name longer than 255 bytes";
    }
    if ( HasControlCharacter( url ) ) {
        return "control character in URL";
    }
    return {};
}

}  // namespace

unsigned RequestFileChunksHandler::ProcessWhiteListURLRegexes( std::set<std::string> const& urls,
                                                               std::set<std::string>& handled ) {
    unsigned count = 0;
    bool refused = false;
    std::size_t considered = 0;
    for ( std::string const& url : urls ) {
        if ( handled.count( url ) != 0 ) {
            continue;
        }
        if ( ++considered > kMaxSubmittedURLsPerPass ) {
            KORVEL_LOG( 10, "White-list requests over the limit of " << kMaxSubmittedURLsPerPass
                                                                     << " per pass left out: "
                                                                     << urls.size() - considered + 1 );
            break;
        }
        // One URL never ends the pass: a pattern too complex to match, or a database error on
        // one URL, is logged and the next URL goes on.
        try {
            Potential<WhiteListedURLCache::Info> const r = m_whiteListedURLCache.CheckWhiteList( url );
            if ( !r.Exists() ) {
                RecordFailedWhiteListURLRequest( url );
                refused = true;
            } else if ( r.Get().type == WhiteListedURLCache::Info::Regex ) {
                MaybeAddURLPackage( handled, url, r.Get().id, r.Get().download_seconds );
                AddExplicitWhiteListURL( url, r.Get().download_seconds, r.Get().id );
                ++count;
            }
        } catch ( ... ) {
            KORVEL_LOG( 0, "Skipped white-list request for URL " << url << ": "
                                                                  << WhatOfCaughtException() );
        }
    }
    if ( refused ) {
        PruneFailedWhiteListURLRequests();
    }
    return count;
}

void RequestFileChunksHandler::MaybeAddURLPackage( std::set<std::string>& handled,
                                                   std::string const& url,
                                                   unsigned whiteListedURLId,
                                                   unsigned downloadSeconds ) {
    if ( !handled.insert( url ).second ) {
        return;
    }
    {
        std::lock_guard<std::mutex> const hold( m_urlMapMutex );
        if ( m_urlHashDownloads.LookupByURL( url ).Exists() ) {
            return;
        }
    }
    bool const exists = SQLQueryRetry::Execute<bool>( m_databasePool, [&]( SAConnection& connection ) {
        SQLCommand command(
            connection,
            KorvelDatabaseQuery().All(
                "SELECT case when exists (   SELECT id FROM packages p "
                "  JOIN white_listed_urls_packages wp on wp.package_id = p.id "
                "  WHERE p.deleted_flag = 0 AND p.name = :name "
                "        AND wp.white_listed_url_id is not null ) then 1 else 0 end as found",
                0 ) );
        command.SetParam( "name", HTMLEscapeString( url ) );
        command.Execute();
        return command.FetchNext() && command.GetNumericOr( "found", 0 ) == 1;
    } );
    if ( !exists ) {
        AddURLPackage( url, whiteListedURLId, downloadSeconds );
    }
}

bool RequestFileChunksHandler::AddURLPackage( std::string const& url,
                                              unsigned whiteListedURLId,
                                              unsigned downloadSeconds ) {
    std::string const fileName = FileNameOfURL( url );
    std::string const fault = PackageFileNameFault( url, fileName );
    if ( !fault.empty() ) {
        KORVEL_LOG( 0, "Refused to create a package for URL " << url << ": " << fault );
        return false;
    }
    std::string const name = HTMLEscapeString( url );
    // Package, file, link and association stand or fall together: a package without its
    // association would be made again every pass.
    unsigned const packageId = SQLQueryRetry::Execute<unsigned>(
        m_databasePool,
        [&]( SAConnection& connection ) -> unsigned {
            SQLCommand package(
                connection,
                KorvelDatabaseQuery().All(
                    "insert into packages ( content_set_id, name, display_name, command_line, "
                    "command_line_timeout, expire_seconds, hidden_flag, source_id, "
                    "verify_group_id, verify_expire_seconds, process_group_flag ) "
                    "values ( coalesce( ( select min( id ) from content_set ), 0 ), :name, :name, "
                    "'', 600, 3600, 1, 0, 0, 3600, 0 ) returning id",
                    0 ) );
            package.SetParam( "name", name );
            package.Execute();
            if ( !package.FetchNext() ) {
                return 0;
            }
            unsigned const id = package.GetNumeric( "id" );
            SQLCommand file( connection,
                             KorvelDatabaseQuery().All(
                                 "insert into package_files ( hash, size, source, "
                                 "source_url_hash, download_seconds ) values ( '', 0, :source, "
                                 ":url_hash, :download_seconds ) returning id",
                                 0 ) );
            file.SetParam( "source", url );
            file.SetParam( "url_hash", URLHashCreator::CreateSHA504HashString( url ) );
            file.SetParam( "download_seconds", downloadSeconds );
            file.Execute();
            file.FetchNext();
            unsigned const fileId = file.GetNumeric( "id" );
            SQLCommand link( connection,
                             KorvelDatabaseQuery().All(
                                 "insert into packages_package_files ( package_id, package_file_id, "
                                 "file_name ) values ( :package_id, :file_id, :file_name )",
                                 0 ) );
            link.SetParam( "package_id", id );
            link.SetParam( "file_id", fileId );
            link.SetParam( "file_name", fileName );
            link.Execute();
            SQLCommand association(
                connection,
                KorvelDatabaseQuery().All( "insert into white_listed_urls_packages "
                                           "( white_listed_url_id, package_id ) values ( :url_id, "
                                           ":package_id )",
                                           0 ) );
            association.SetParam( "url_id", whiteListedURLId );
            association.SetParam( "package_id", id );
            association.Execute();
            return id;
        },
        SQLQueryRetry::Runs::InTransaction );
    if ( packageId == 0 || packageId == 4294967295u ) {
        return false;
    }
    m_packageFileStatus.AddMessage( "Created package " + std::to_string( packageId ) +
                                    " for URL: " + url );
    return true;
}

void RequestFileChunksHandler::AddExplicitWhiteListURL( std::string const& url,
                                                        unsigned downloadSeconds,
                                                        unsigned patternId ) {
    SQLQueryRetry::Execute<void>( m_databasePool, [&]( SAConnection& connection ) {
        SQLCommand command( connection,
                            KorvelDatabaseQuery().All(
                                "insert into white_listed_urls ( url, chunk_id, download_seconds, "
                                "pattern_id ) values ( :url, :hash, :download_seconds, "
                                "nullif( :pattern_id, 0 ) )",
                                0 ) );
        command.SetParam( "url", url );
        command.SetParam( "hash", URLHashCreator::CreateSHA504HashString( url ) );
        command.SetParam( "download_seconds", downloadSeconds );
        command.Param( "pattern_id" ).setAsLong() = static_cast<long>( patternId );
        command.Execute();
    } );
}

void RequestFileChunksHandler::RecordFailedWhiteListURLRequest( std::string const& url ) {
    if ( url.size() > kMaxFailedURLLength ) {
        KORVEL_LOG( 0, "Refusing to record failed whitelist URL request for overly large URL of "
                       "size "
                           << url.size() );
        return;
    }
    SQLQueryRetry::Execute<void>( m_databasePool, [&]( SAConnection& connection ) {
        SQLCommand command( connection,
                            KorvelDatabaseQuery()
                                .Postgres( "INSERT into white_listed_url_failed_strings (url, "
                                           "create_time)  VALUES (:url, GetUTCDate())  ON "
                                           "CONFLICT (url) DO UPDATE SET create_time = "
                                           "GetUTCDate()" )
                                .SQLServer( "MERGE white_listed_url_failed_strings AS target "
                                            "USING (SELECT :url as url) AS source ON target.url = "
                                            "source.url WHEN MATCHED THEN UPDATE SET create_time "
                                            "= GetUTCDate() WHEN NOT MATCHED THEN INSERT (url, "
                                            "create_time) VALUES (source.url, GetUTCDate());" ) );
        command.SetParam( "url", url );
        command.Execute();
    } );
}

void RequestFileChunksHandler::PruneFailedWhiteListURLRequests() {
    AbsoluteTime const cutoff = m_clock.Now() - TimeDifference( kFailedURLLifetimeSeconds );
    SQLQueryRetry::Execute<void>( m_databasePool, [&]( SAConnection& connection ) {
        SQLCommand prune( connection, KorvelDatabaseQuery().All(
                                          "delete from white_listed_url_failed_strings WHERE "
                                          "create_time <= :cutoff_time",
                                          0 ) );
        prune.Param( "cutoff_time" ).setAsDateTime() = MakeSADateTime( cutoff );
        prune.Execute();
        // Agents choose what they send: the table keeps only the newest refusals.
        SQLCommand cap( connection,
                        KorvelDatabaseQuery()
                            .Postgres( "delete from white_listed_url_failed_strings where url in "
                                       "( select url from white_listed_url_failed_strings order "
                                       "by create_time desc, url offset :keep )" )
                            .SQLServer( "delete from white_listed_url_failed_strings where url in "
                                        "( select url from white_listed_url_failed_strings order "
                                        "by create_time desc, url offset :keep rows )" ) );
        cap.SetParam( "keep", static_cast<unsigned>( kMaxFailedURLRequests ) );
        cap.Execute();
    } );
}

std::set<std::string> RequestFileChunksHandler::GetFailedWhiteListURLRequests() {
    PruneFailedWhiteListURLRequests();
    return SQLQueryRetry::Execute<std::set<std::string>>(
        m_databasePool, [&]( SAConnection& connection ) {
            SQLCommand command(
                connection,
                KorvelDatabaseQuery()
                    .Postgres( "select url from white_listed_url_failed_strings order by "
                               "create_time desc limit 1000" )
                    .SQLServer( "select top(1000) url from white_listed_url_failed_strings order "
                                "by create_time desc" ) );
            command.Execute();
            std::set<std::string> urls;
            while ( command.FetchNext() ) {
                urls.insert( command.GetStringOr( "url", std::string() ) );
            }
            return urls;
        } );
}

void RequestFileChunksHandler::RemoveSuccessfulWhiteListURLRequests(
    std::set<std::string> const& urls ) {
    if ( urls.empty() ) {
        return;
    }
    SQLQueryRetry::Execute<void>( m_databasePool, [&]( SAConnection& connection ) {
        for ( std::string const& url : urls ) {
            SQLCommand command( connection,
                                KorvelDatabaseQuery().All(
                                    "delete from white_listed_url_failed_strings where url = :url",
                                    0 ) );
            command.SetParam( "url", url );
            command.Execute();
        }
    } );
}

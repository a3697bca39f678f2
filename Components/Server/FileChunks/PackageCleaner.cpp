// PackageCleaner.cpp - temporary, orphaned and expired URL packages marked deleted and audited.

#include "Server/FileChunks/PackageCleaner.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Foundation/Exceptions.h"
#include "Foundation/LogStream.h"
#include "Runtime/Clock.h"
#include "Server/Database/DatabaseConnectionPool.h"
#include "Server/Database/KorvelDatabaseQuery.h"
#include "Server/Database/SQLCommand.h"
#include "Server/FileChunks/ServerPackageFileStatus.h"
#include "Server/FileChunks/ServerPackageManager.h"

#define PACKAGE_CLEANER_LOG( level, ... ) \
    KORVEL_LOG_TO( 0, ::LogName::PackageCleaner, level, __VA_ARGS__ )

namespace {

constexpr unsigned kAuditDeleted = 2;

AbsoluteTime TimeOf( SQLCommand& command, char const* name ) {
    return command.GetAbsoluteTimeOr( name, AbsoluteTime( 0 ) );
}

bool IsSet( AbsoluteTime time ) {
    return !( time == AbsoluteTime( 0 ) ) && !( time == AbsoluteTimeEpoch() ) &&
           !( time == LegacyAbsoluteTimeEpoch() );
}

std::uint64_t Seconds( SQLCommand& command, char const* name ) {
    SAField& field = command.Field( name );
    return field.isNull() ? 0 : std::stoull( field.asString() );
}

void AuditDeletion( SQLConnector& connector, unsigned id, std::string const& name ) {
    SQLQueryRetry::Execute<void>( connector, [&]( SAConnection& connection ) {
        SQLCommand command( connection,
                            KorvelDatabaseQuery().All(
                                "insert into packages_audit ( object_id, audit_type, user_id, "
                                "name, text ) values ( :id, :type, 0, :name, '' )",
                                0 ) );
        command.SetParam( "id", id );
        command.SetParam( "type", kAuditDeleted );
        command.SetParam( "name", name );
        command.Execute();
    } );
}

}  // namespace

PackageCleaner::PackageCleaner( DatabaseConnectionPool& pool,
                                ServerPackageManager& packages,
                                GetterFunc<TimeDifference> const& gracePeriod,
                                Clock& clock )
    : m_pool( pool ), m_packages( packages ), m_gracePeriod( gracePeriod ), m_clock( clock ) {}

void PackageCleaner::Run( AbsoluteTime now, StopInterface& stop ) {
    try {
        CleanTempPackages( now, stop );
    } catch ( ... ) {
        PACKAGE_CLEANER_LOG( 0, "Error occurred cleaning temp packages: " << WhatOfCaughtException() );
    }
    try {
        CleanOrphanedPackageFiles( now, stop );
    } catch ( ... ) {
        PACKAGE_CLEANER_LOG(
            0, "Error occurred cleaning orphaned package files: " << WhatOfCaughtException() );
    }
    try {
        CleanExpiredURLPackages( now, stop );
    } catch ( ... ) {
        PACKAGE_CLEANER_LOG(
            0, "Error occurred cleaning expired URL packages: " << WhatOfCaughtException() );
    }
}

void PackageCleaner::CleanTempPackages( AbsoluteTime now, StopInterface& ) {
    std::set<unsigned> needed;
    SQLQueryRetry::Execute<void>( m_pool, [&]( SAConnection& connection ) {
        needed.clear();
        SQLCommand command(
            connection,
            KorvelDatabaseQuery().All(
                "SELECT MIN(a.id), sa.id as said, a.content_id, sa.issue_seconds, "
                "sa.expire_seconds,   sa.start_time, sa.end_time  FROM saved_actions sa   JOIN "
                "saved_actions_actions saa on saa.saved_action_id = sa.id   JOIN actions a on "
                "saa.action_id = a.id   WHERE sa.status != 2  GROUP BY sa.id, a.content_id, "
                "sa.issue_seconds, sa.expire_seconds, sa.start_time, sa.end_time",
                0 ) );
        command.Execute();
        double const grace = m_gracePeriod().Seconds();
        while ( command.FetchNext() ) {
            unsigned const said = command.GetNumeric( "said" );
            unsigned const contentId = command.GetNumericOr( "content_id", 0 );
            std::uint64_t const issueSeconds = Seconds( command, "issue_seconds" );
            if ( issueSeconds != 0 ) {
                PACKAGE_CLEANER_LOG( 40, "Found saved action ID: "
                                             << said << ", package ID: " << contentId
                                             << ": issue_seconds is non-zero (" << issueSeconds
                                             << ")" );
                needed.insert( contentId );
                continue;
            }
            AbsoluteTime const start = TimeOf( command, "start_time" );
            AbsoluteTime const end = TimeOf( command, "end_time" );
            double const expireSeconds = double( Seconds( command, "expire_seconds" ) );
            bool const expiredByExpiry =
                !( start == AbsoluteTime( 0 ) ) && start + TimeDifference( expireSeconds + grace ) < now;
            bool const expiredByEndTime = IsSet( end ) && end < now;
            PACKAGE_CLEANER_LOG( 40, "Found saved action ID: "
                                         << said << ", packageID: " << contentId
                                         << ": issue_seconds=0; expiredByEndTime="
                                         << ( expiredByEndTime ? 1 : 0 )
                                         << "; expiredByExpiry=" << ( expiredByExpiry ? 1 : 0 ) );
            if ( !( expiredByExpiry && expiredByEndTime ) ) {
                needed.insert( contentId );
            }
        }
    } );

    std::map<unsigned, std::string> doomed;
    SQLQueryRetry::Execute<void>( m_pool, [&]( SAConnection& connection ) {
        doomed.clear();
        std::set<unsigned> keep = needed;
        SQLCommand command(
            connection,
            KorvelDatabaseQuery().All(
                "SELECT p.id as package_id, p.name as package_name, a.id as action_id, "
                "a.start_time,   a.expire_seconds, s.id as stop_id  FROM packages p  LEFT JOIN "
                "actions a on p.id = a.content_id  LEFT JOIN action_stops s on s.action_id = a.id "
                " WHERE p.source_id > 0 AND p.deleted_flag = 0 AND (a.id IS NULL OR "
                "a.content_id_type = 0)",
                0 ) );
        command.Execute();
        double const grace = m_gracePeriod().Seconds();
        while ( command.FetchNext() ) {
            unsigned const packageId = command.GetNumeric( "package_id" );
            if ( keep.count( packageId ) != 0 ) {
                continue;
            }
            std::string const name = command.GetStringOr( "package_name", std::string() );
            bool const hasAction = !command.Field( "action_id" ).isNull();
            bool const hasActionStop = !command.Field( "stop_id" ).isNull();
            AbsoluteTime const expiresAt =
                TimeOf( command, "start_time" ) +
                TimeDifference( double( Seconds( command, "expire_seconds" ) ) + grace );
            bool const isExpired = expiresAt < now;
            PACKAGE_CLEANER_LOG( 40, "Found action package ID: "
                                         << packageId << "; hasAction=" << ( hasAction ? 1 : 0 )
                                         << "; hasActionStop=" << ( hasActionStop ? 1 : 0 )
                                         << "; actionIsExpired=" << ( isExpired ? 1 : 0 ) );
            if ( !hasAction ) {
                PACKAGE_CLEANER_LOG( 0, "Found temp package not connected to any action: " << packageId );
                doomed[packageId] = name;
            } else if ( hasActionStop ) {
                PACKAGE_CLEANER_LOG( 0, "Found temp package connected to a stopped action: " << packageId );
                doomed[packageId] = name;
            } else if ( !isExpired ) {
                if ( doomed.erase( packageId ) != 0 ) {
                    PACKAGE_CLEANER_LOG( 0, "Found temp package connected to an action still valid, "
                                            "removing from delete list: "
                                                << packageId );
                }
                keep.insert( packageId );
            } else {
                PACKAGE_CLEANER_LOG( 0, "Found temp package connected to an expired action: "
                                            << packageId << "; expired at: " << expiresAt );
                doomed[packageId] = name;
            }
        }
    } );
    PACKAGE_CLEANER_LOG( 20, "Found " << doomed.size() << " temp packages to mark as deleted" );
    DatabaseConnectionPool::Connection connector = m_pool.GetConection();
    for ( auto const& entry : doomed ) {
        PACKAGE_CLEANER_LOG( 0, "Deleting unused temp package file with ID '" << entry.first << "'" );
        m_packages.DeletePackage( *connector, entry.first );
        AuditDeletion( *connector, entry.first, entry.second );
    }
}

void PackageCleaner::CleanOrphanedPackageFiles( AbsoluteTime, StopInterface& ) {
    // By file: the deleted packages it is linked to, an absent one for no package at all.
    std::map<unsigned, std::set<std::optional<unsigned>>> orphans;
    SQLQueryRetry::Execute<void>( m_pool, [&]( SAConnection& connection ) {
        orphans.clear();
        std::set<unsigned> kept;
        SQLCommand command(
            connection,
            KorvelDatabaseQuery().All(
                "SELECT pf.id as pfid, p.id as pid, p.deleted_flag as package_deleted  FROM "
                "package_files pf  LEFT JOIN packages_package_files ppf ON pf.id = "
                "ppf.package_file_id  LEFT JOIN packages p ON p.id = ppf.package_id  WHERE "
                "pf.deleted_flag = 0",
                0 ) );
        command.Execute();
        while ( command.FetchNext() ) {
            unsigned const pfid = command.GetNumeric( "pfid" );
            if ( kept.count( pfid ) != 0 ) {
                continue;
            }
            if ( command.Field( "pid" ).isNull() ) {
                PACKAGE_CLEANER_LOG( 40, "Found package file ID not connected to any package: " << pfid );
                orphans[pfid].insert( std::nullopt );
            } else if ( command.GetNumericOr( "package_deleted", 0 ) == 0 ) {
                kept.insert( pfid );
                orphans.erase( pfid );
            } else {
                orphans[pfid].insert( command.GetNumeric( "pid" ) );
            }
        }
    } );
    PACKAGE_CLEANER_LOG( 20, "Found " << orphans.size() << " orphaned package files to mark as deleted" );
    DatabaseConnectionPool::Connection connector = m_pool.GetConection();
    for ( auto const& entry : orphans ) {
        for ( std::optional<unsigned> const& package : entry.second ) {
            PACKAGE_CLEANER_LOG( 0, "Deleting orphaned package file with ID "
                                        << entry.first << " (corresponding package: "
                                        << ( package ? std::to_string( *package ) : "<none>" ) << ")" );
            m_packages.DeletePackageFile( *connector, package.value_or( 0 ), entry.first );
        }
    }
}

void PackageCleaner::CleanExpiredURLPackages( AbsoluteTime now, StopInterface& ) {
    std::map<unsigned, std::string> expired;
    SQLQueryRetry::Execute<void>( m_pool, [&]( SAConnection& connection ) {
        expired.clear();
        SQLCommand command(
            connection,
            KorvelDatabaseQuery().All(
                "SELECT w.expire_seconds, p.id as package_id, p.name as package_name,        "
                "p.last_update, MAX(pf.last_request_time) as last_request_time  FROM "
                "white_listed_urls w  JOIN white_listed_urls_packages wp ON w.id = "
                "wp.white_listed_url_id  JOIN packages p ON p.id = wp.package_id  JOIN "
                "packages_package_files ppf ON ppf.package_id = p.id  JOIN package_files pf ON "
                "pf.id = ppf.package_file_id  WHERE w.expire_seconds > 0  GROUP BY "
                "w.expire_seconds, p.id, p.name, p.last_update",
                0 ) );
        command.Execute();
        while ( command.FetchNext() ) {
            AbsoluteTime const update = TimeOf( command, "last_update" );
            AbsoluteTime const request = TimeOf( command, "last_request_time" );
            AbsoluteTime const latest = update < request ? request : update;
            double const seconds = double( Seconds( command, "expire_seconds" ) );
            if ( !( latest == AbsoluteTime( 0 ) ) && latest + TimeDifference( seconds ) < now ) {
                expired[command.GetNumeric( "package_id" )] =
                    command.GetStringOr( "package_name", std::string() );
            }
        }
    } );
    PACKAGE_CLEANER_LOG( 20, "Found " << expired.size() << " expired URL packages to mark as deleted" );
    DatabaseConnectionPool::Connection connector = m_pool.GetConection();
    for ( auto const& entry : expired ) {
        PACKAGE_CLEANER_LOG( 0, "Deleting expired URL package with ID '" << entry.first << "'" );
        m_packages.DeletePackage( *connector, entry.first );
        AuditDeletion( *connector, entry.first, entry.second );
    }
}

void RunPackageCleaner( DatabaseConnectionPool& pool,
                        ServerPackageManager& packages,
                        GetterFunc<TimeDifference> const& gracePeriod,
                        Clock& clock,
                        StopInterface& stop ) {
    try {
        PackageCleaner( pool, packages, gracePeriod, clock ).Run( clock.Now(), stop );
    } catch ( ... ) {
        PACKAGE_CLEANER_LOG( 0, "Error occured cleaning packages: " << WhatOfCaughtException() );
    }
}

// ServerPackageManager.cpp - the packages and their deletions over the server database.

#include "Server/FileChunks/ServerPackageManager.h"

#include "Foundation/StringHelpers.h"
#include "Server/Database/DatabaseConnectionPool.h"
#include "Server/Database/KorvelDatabaseQuery.h"
#include "Server/Database/SQLCommand.h"
#include "Server/FileChunks/ServerPackageFileStatus.h"

std::vector<ServerPackageView> DatabasePackageManager::GetAll() {
    return SQLQueryRetry::Execute<std::vector<ServerPackageView>>(
        m_pool, [&]( SAConnection& connection ) {
            SQLCommand command(
                connection,
                KorvelDatabaseQuery().All(
                    "SELECT p.id, p.name, pf.id as pfid, pf.deleted_flag, s.server_name, s.dlid, "
                    "s.status FROM packages p "
                    "JOIN packages_package_files ppf ON ppf.package_id = p.id "
                    "JOIN package_files pf ON pf.id = ppf.package_file_id "
                    "LEFT JOIN server_package_files s ON s.package_file_id = pf.id "
                    "WHERE p.deleted_flag = 0 ORDER BY p.id, pf.id",
                    0 ) );
            command.Execute();
            std::vector<ServerPackageView> packages;
            while ( command.FetchNext() ) {
                std::uint32_t const id = command.GetNumeric( "id" );
                if ( packages.empty() || packages.back().id != id ) {
                    packages.push_back( ServerPackageView{ id, command.GetStringOr( "name", "" ), {} } );
                }
                std::vector<ServerPackageFileView>& files = packages.back().files;
                std::uint32_t const fileId = command.GetNumeric( "pfid" );
                if ( files.empty() || files.back().id != fileId ) {
                    ServerPackageFileView file;
                    file.id = fileId;
                    file.deleted = command.GetNumericOr( "deleted_flag", 0 ) != 0;
                    files.push_back( file );
                }
                std::string const server = command.GetStringOr( "server_name", "" );
                if ( server.empty() ) {
                    continue;
                }
                ServerFileStatus status;
                status.downloadId = command.GetStringOr( "dlid", "" );
                bool const cached = command.GetNumericOr( "status", 0 ) == 200 &&
                                    !status.downloadId.empty() && !IsErrorDLID( status.downloadId );
                status.cacheStatus = cached ? "Cached" : "Not cached";
                files.back().serverStatuses[server] = status;
            }
            return packages;
        } );
}

void DatabasePackageManager::DeletePackage( SQLConnector& connector, std::uint32_t packageId ) {
    SQLQueryRetry::Execute<void>( connector, [&]( SAConnection& connection ) {
        SQLCommand command( connection,
                            KorvelDatabaseQuery().All( "update packages set deleted_flag = 1, "
                                                       "last_update = GetUTCDate() where id = :id",
                                                       0 ) );
        command.SetParam( "id", static_cast<unsigned>( packageId ) );
        command.Execute();
    } );
}

void DatabasePackageManager::DeletePackageFile( SQLConnector& connector,
                                                std::uint32_t,
                                                std::uint32_t packageFileId ) {
    SQLQueryRetry::Execute<void>( connector, [&]( SAConnection& connection ) {
        SQLCommand command(
            connection,
            KorvelDatabaseQuery().All( "update package_files set deleted_flag = 1 where id = :id", 0 ) );
        command.SetParam( "id", static_cast<unsigned>( packageFileId ) );
        command.Execute();
    } );
}

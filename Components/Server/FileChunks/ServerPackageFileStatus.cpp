// ServerPackageFileStatus.cpp - what a server records in the database of each package file it
// serves.

#include "Server/FileChunks/ServerPackageFileStatus.h"

#include <sstream>

#include "Download/DownloadIdentifier.h"
#include "SOAP/Commands/SOAPUtilities.h"
#include "Server/Database/DatabaseConnectionPool.h"
#include "Server/Database/KorvelDatabaseQuery.h"
#include "Server/Database/SQLCommand.h"

namespace {

void BindLongText( SAConnection& connection, SQLCommand& command, char const* name,
                   std::string const& text ) {
    KorvelDatabaseQuery::BindLongTextColumn( connection, command.Param( name ), text );
}

// An exact decimal numeric: a double would round sizes above 2^53.
void BindNumeric( SQLCommand& command, char const* name, std::uint64_t value ) {
    command.Param( name ).setAsString() = std::to_string( value );
}

void BindBaton( SQLCommand& command, bool baton ) {
    command.Param( "baton_flag" ).setAsULong() = baton ? 1 : 0;
}

void BindPackageFileId( SQLCommand& command, unsigned packageFileId ) {
    command.Param( "pfid" ).setAsLong() = static_cast<long>( packageFileId );
}

}  // namespace

namespace ServerPackageFileStatus {

std::vector<ServerPackageFileData> PickupCompletedFiles( SAConnection& connection,
                                                         std::string const& serverName ) {
    SQLCommand command( connection, KorvelDatabaseQuery().Procedure( "get_server_package_files",
                                                                     ":server_name" ) );
    BindLongText( connection, command, "server_name", serverName );
    command.Execute();
    std::vector<ServerPackageFileData> files;
    while ( command.FetchNext() ) {
        ServerPackageFileData file;
        file.download_seconds = command.GetNumericOr( "download_seconds", 0 );
        file.source = command.GetStringOr( "source", std::string() );
        file.dlid = command.GetStringOr( "dlid", std::string() );
        file.hash = command.GetStringOr( "hash", std::string() );
        SAField& size = command.Field( "size" );
        file.size = size.isNull() ? 0 : static_cast<std::uint64_t>( size.asULong() );
        file.id = command.GetNumeric( "id" );
        files.push_back( std::move( file ) );
    }
    return files;
}

void MarkDownloadComplete( SAConnection& connection,
                           unsigned packageFileId,
                           std::string const& dlid,
                           std::string const& hash,
                           std::uint64_t size,
                           std::string const& serverName,
                           bool baton ) {
    SQLCommand command( connection,
                        KorvelDatabaseQuery().Procedure(
                            "update_server_package_files",
                            ":server_name, :dlid, :hash, :size, :status, :pfid, :baton_flag" ) );
    command.SetParam( "server_name", serverName );
    BindLongText( connection, command, "dlid", dlid );
    command.SetParam( "hash", hash );
    BindNumeric( command, "size", size );
    // An error is carried by the dlid text, never by the status.
    command.Param( "status" ).setAsULong() = 200;
    BindPackageFileId( command, packageFileId );
    BindBaton( command, baton );
    command.Execute();
}

void UpdateLastDownloadTime( SAConnection& connection,
                             unsigned packageFileId,
                             std::string const& serverName,
                             bool baton ) {
    SQLCommand command( connection, KorvelDatabaseQuery().Procedure(
                                        "update_server_package_files_download_time",
                                        ":server_name, :pfid, :baton_flag" ) );
    BindLongText( connection, command, "server_name", serverName );
    BindPackageFileId( command, packageFileId );
    BindBaton( command, baton );
    command.Execute();
}

void UpdateDownloadStatus( SAConnection& connection,
                           unsigned packageFileId,
                           ServerDownloadStatus const& status,
                           std::string const& serverName,
                           bool baton ) {
    SQLCommand command(
        connection,
        KorvelDatabaseQuery().Procedure( "update_server_package_files_download_status",
                                         ":server_name, :bdl, :btotal, :status, :pfid, :baton_flag" ) );
    BindLongText( connection, command, "server_name", serverName );
    BindNumeric( command, "bdl", status.bytesDownloaded );
    BindNumeric( command, "btotal", status.bytesTotal );
    command.Param( "status" ).setAsULong() = status.statusCode;
    BindPackageFileId( command, packageFileId );
    BindBaton( command, baton );
    command.Execute();
}

void UpdateLastRequestTime( SAConnection& connection,
                            DownloadIdentifier const& identifier,
                            AbsoluteTime const& time ) {
    SQLCommand command( connection,
                        KorvelDatabaseQuery().All( "UPDATE package_files SET last_request_time = "
                                                   ":last_request_time WHERE download_identifier "
                                                   "= :dlid",
                                                   0 ) );
    command.Param( "last_request_time" ).setAsDateTime() = MakeSADateTime( time );
    std::ostringstream text;
    text << identifier;
    command.SetParam( "dlid", text.str() );
    command.Execute();
}

void UpdateTotalChunkCount( SAConnection& connection, double chunkCount ) {
    SQLCommand command( connection,
                        KorvelDatabaseQuery().Procedure( "update_total_chunk_count", ":chunk_count" ) );
    command.Param( "chunk_count" ).setAsDouble() = chunkCount;
    command.Execute();
}

}  // namespace ServerPackageFileStatus

namespace SQLQueryRetry::Detail {

void ExecuteOnPool( DatabaseConnectionPool& pool, Run const& run, Runs runs ) {
    // The holder gives the connector back on every path, a throwing run included.
    DatabaseConnectionPool::Connection connector = pool.GetConection();
    Execute( *connector, run, runs );
}

}  // namespace SQLQueryRetry::Detail

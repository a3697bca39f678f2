// ServerPackageFileStatusTest.cpp - the package-file status statements against the schema's
// procedures in a real database, and the executor that runs work on a pooled connection.

#include "Server/FileChunks/ServerPackageFileStatus.h"

#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "Runtime/AbsoluteTime.h"
#include "Server/Database/DatabaseConnectionPool.h"
#include "Server/Tests/DatabaseTestSupport.h"
#include "Server/Tests/FileServiceTestSupport.h"
#include "Server/Tests/ServerSchema.h"

namespace {

class ServerPackageFileStatusTest : public DatabaseTest {
protected:
    ServerPackageFileStatusTest()
        : DatabaseTest( ServerSchema() ), m_pool( m_clock, m_threads, m_stop, m_strings, m_config, 2 ) {}

    long AddFile( std::string const& hash, std::string const& size, std::string const& source ) {
        ExecuteFromOutside( m_strings, "insert into package_files ( hash, size, source ) values ( " +
                                           Quoted( hash ) + ", " + size + ", " + Quoted( source ) +
                                           " )" );
        return std::stol( RowsFromOutside( "select max(id) from korvel.package_files" ).front() );
    }

    template <typename Work>
    void Run( Work work ) {
        SQLQueryRetry::Execute<void>( m_pool, work );
    }

    std::vector<ServerPackageFileData> Pickup( std::string const& server ) {
        std::vector<ServerPackageFileData> files;
        Run( [&]( SAConnection& connection ) {
            files = ServerPackageFileStatus::PickupCompletedFiles( connection, server );
        } );
        return files;
    }

    std::string One( std::string const& query ) { return RowsFromOutside( query ).at( 0 ); }

    DatabaseConnectionPool m_pool;
};

TEST_F( ServerPackageFileStatusTest, LoadOutcomesAreRecordedPerServer ) {
    EXPECT_TRUE( Pickup( "alpha" ).empty() );
    long const first = AddFile( "h1", "10", "http://example.test/a" );
    // Sizes beyond 2^53 stay exact.
    long const second = AddFile( "h2", "1152921504606846977", "package" );
    std::string const identifier = IdentifierText( 'a' );
    Run( [&]( SAConnection& connection ) {
        // An error is recorded with status 200 and the error as dlid; only the baton holder
        // records an identifier on the file itself.
        ServerPackageFileStatus::MarkDownloadComplete( connection, first, "ERROR: hash mismatch",
                                                       "h1", 10, "alpha", true );
        ServerPackageFileStatus::MarkDownloadComplete( connection, second, identifier, "h2",
                                                       1152921504606846977u, "alpha", false );
    } );
    std::vector<ServerPackageFileData> const alpha = Pickup( "alpha" );
    ASSERT_EQ( alpha.size(), 2u );
    EXPECT_EQ( alpha[0].id, static_cast<std::uint32_t>( first ) );
    EXPECT_EQ( alpha[0].dlid, "ERROR: hash mismatch" );
    EXPECT_EQ( alpha[0].hash, "h1" );
    EXPECT_EQ( alpha[0].size, 10u );
    EXPECT_EQ( alpha[0].source, "http://example.test/a" );
    EXPECT_EQ( alpha[1].dlid, identifier );
    EXPECT_EQ( alpha[1].size, 1152921504606846977u );
    EXPECT_EQ( One( "select string_agg( status::text, ',' order by package_file_id ) from "
                    "korvel.server_package_files" ),
               "200,200" );
    // Another server has recorded nothing yet.
    std::vector<ServerPackageFileData> const beta = Pickup( "beta" );
    ASSERT_EQ( beta.size(), 2u );
    EXPECT_EQ( beta[0].dlid, "" );
    EXPECT_EQ( beta[1].dlid, "" );
    EXPECT_EQ( One( "select count(*) from korvel.package_files where download_identifier is not "
                    "null" ),
               "0" );
    // The baton flag goes as 1: the holder records the identifier for the cluster.
    Run( [&]( SAConnection& connection ) {
        ServerPackageFileStatus::MarkDownloadComplete( connection, second, identifier, "h2",
                                                       1152921504606846977u, "beta", true );
    } );
    EXPECT_EQ( One( "select download_identifier from korvel.package_files where id = " +
                    std::to_string( second ) ),
               identifier );
}

TEST_F( ServerPackageFileStatusTest, DownloadProgressTimesAndChunkTotal ) {
    long const id = AddFile( "", "0", "http://example.test/a" );
    std::string const identifier = IdentifierText( 'b' );
    ExecuteFromOutside( m_strings, "update package_files set download_identifier = " +
                                       Quoted( identifier ) );
    ServerDownloadStatus status;
    status.bytesDownloaded = 5000000000u;
    status.bytesTotal = 6000000000u;
    status.statusCode = 206;
    AbsoluteTime const requested = Time_t_to_AbsoluteTime( 1700000000 );
    Run( [&]( SAConnection& connection ) {
        ServerPackageFileStatus::UpdateLastDownloadTime( connection, id, "alpha", false );
        ServerPackageFileStatus::UpdateDownloadStatus( connection, id, status, "alpha", false );
        ServerPackageFileStatus::UpdateLastRequestTime( connection,
                                                         [&] {
                                                             std::istringstream text( identifier );
                                                             DownloadIdentifier parsed;
                                                             text >> parsed;
                                                             return parsed;
                                                         }(),
                                                         requested );
        ServerPackageFileStatus::UpdateTotalChunkCount( connection, 2.5 );
    } );
    EXPECT_EQ( One( "select concat_ws( ',', bytes_downloaded, bytes_total, status ) from "
                    "korvel.server_package_files" ),
               "5000000000,6000000000,206" );
    EXPECT_EQ( One( "select abs( extract( epoch from download_start_time - korvel.getutcdate() ) ) "
                    "< 60 from korvel.server_package_files" ),
               "t" );
    EXPECT_EQ( One( "select last_request_time from korvel.package_files" ),
               "2023-11-14 22:13:20" );
    EXPECT_EQ( One( "select total_chunk_count from korvel.chunk_totals" ), "2.5" );
}

TEST_F( ServerPackageFileStatusTest, PoolExecutorReturnsTheResultAndTheConnection ) {
    bool const answer = SQLQueryRetry::Execute<bool>(
        m_pool, []( SAConnection& connection ) { return QueryLong( connection, "select 7" ) == 7; } );
    EXPECT_TRUE( answer );
    EXPECT_THROW( SQLQueryRetry::Execute<void>(
                      m_pool, []( SAConnection& ) { throw std::runtime_error( "work failed" ); } ),
                  std::runtime_error );
    EXPECT_EQ( m_pool.GetCurrentActiveConnectionCount(), 0u );
    EXPECT_EQ( m_pool.GetIdleConnectionCount(), 1u );
}

}  // namespace

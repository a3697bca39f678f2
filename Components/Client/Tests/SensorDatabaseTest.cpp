// SensorDatabaseTest.cpp - the sensor store's file: schema and migrations, stored definitions,
// time-outs and quarantine, protected queries, and which damaged or busy files are replaced.

#include "Client/Sensors/SensorDatabase.h"

#include <sys/stat.h>

#include <fstream>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "Client/Sensors/SensorEvaluationResult.h"
#include "Client/Tests/SensorTestSupport.h"
#include "Config/SQLiteSchema.h"
#include "Config/SQLiteStatement.h"
#include "Cryptosystem/Tests/ScopedDataProtection.h"
#include "Protobuf/QueryMessage314.pb.h"
#include "Runtime/ChildProcessOptions.h"
#include "Runtime/Posix/ChildProcess.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/StopEvent.h"
#include "TestSupport/CapturedLog.h"

namespace fs = boost::filesystem;
using namespace SensorTest;

namespace {

std::vector<std::string> AsideFiles( std::string const& folder ) {
    std::vector<std::string> found;
    for ( fs::directory_entry const& entry : fs::directory_iterator( folder ) ) {
        std::string const name = entry.path().filename().string();
        if ( name.find( ".corrupt-" ) != std::string::npos ) {
            found.push_back( name );
        }
    }
    std::sort( found.begin(), found.end() );
    return found;
}

std::string ThrownText( std::function<void()> const& action ) {
    try {
        action();
    } catch ( ... ) {
        return WhatOfCaughtException();
    }
    return "no exception";
}

class SensorDatabaseTest : public SensorFolderTest {
protected:
    std::unique_ptr<SensorDatabase> Open() {
        return std::make_unique<SensorDatabase>( DatabasePath() );
    }
};

}  // namespace

TEST_F( SensorDatabaseTest, ANewFileGetsTheLatestSchemaInWALModeForItsOwnerAlone ) {
    Open().reset();
    SQLiteDatabase raw( DatabasePath() );
    EXPECT_EQ( 1, Number( raw, "select version from _version where namespace = 'sensor'" ) );
    EXPECT_EQ( 1, Number( raw, "select count(*) from _version" ) );
    for ( char const* table : { "sensors", "sensor_history", "sensor_stats" } ) {
        EXPECT_EQ( 1,
                   Number( raw, std::string( "select count(*) from sqlite_master where name = '" ) +
                                    table + "'" ) )
            << table;
    }
    EXPECT_EQ(
        0, Number( raw, "select count(*) from sqlite_master where name = 'sensor_stats_old'" ) );
    EXPECT_EQ( 1, Number( raw,
                          "select count(*) from pragma_table_info('sensor_stats') where name = "
                          "'real_ms_min'" ) );
    EXPECT_EQ( "wal", Text( raw, "pragma journal_mode" ) );

    struct stat status {};

    ASSERT_EQ( 0, ::stat( DatabasePath().c_str(), &status ) );
    EXPECT_EQ( 0600u, status.st_mode & 0777 );

    // Opening again migrates nothing and keeps what is stored.
    {
        auto database = Open();
        database->Add( Sensor( "Kept" ) );
    }
    auto again = Open();
    EXPECT_TRUE( again->Get( Sensor( "Kept" ).what_hash ).Exists() );
}

TEST_F( SensorDatabaseTest, AVersionZeroFileKeepsItsStatisticsWithMinimumAndMaximum ) {
    {
        SQLiteDatabase raw( DatabasePath() );
        raw.ExecuteStatement( SQLiteSchema::GetVersionTableSQL() );
        raw.ExecuteAllStatements( SensorDatabaseSchema().GetMigrationSQL( 0 ) );
        raw.ExecuteStatement( "insert into _version( version, namespace ) values( 0, 'sensor' )" );
        raw.ExecuteStatement(
            "insert into sensor_stats values( 7, 100, 3, 12.5, 1, 2, 3, 4, 5, 6, "
            "7, 8, 9, 10, 11 )" );
    }
    auto database = Open();
    auto const stats = database->GetStatistics( 7 );
    ASSERT_TRUE( stats.Exists() );
    EXPECT_EQ( 12.5, stats.Get().second.real_ms_min() );
    EXPECT_EQ( 12.5, stats.Get().second.real_ms_max() );
    EXPECT_EQ( 12.5, stats.Get().second.real_ms_avg() );
    EXPECT_EQ( 3, stats.Get().second.count() );
    EXPECT_EQ( 11, stats.Get().second.other_bytes_var() );
}

TEST_F( SensorDatabaseTest, MigrationFailuresNameTheirStep ) {
    EXPECT_EQ( "SQLiteSchemaMigrationFailed: Failed to apply SQL migration",
               ThrownText( [] { SensorDatabaseSchema().GetMigrationSQL( 2 ); } ) );
    // Recorded at version 0 without its tables: the step to version 1 fails and says so.
    {
        SQLiteDatabase raw( DatabasePath() );
        raw.ExecuteStatement( SQLiteSchema::GetVersionTableSQL() );
        raw.ExecuteStatement( "insert into _version( version, namespace ) values( 0, 'sensor' )" );
    }
    std::string const text = ThrownText( [this] { Open(); } );
    EXPECT_EQ( 0u, text.find( "SQLiteSchemaMigrationFailed: Failed to apply SQL migration alter "
                              "table sensor_stats rename to sensor_stats_old;" ) )
        << text;
    EXPECT_NE( std::string::npos,
               text.find( "drop table sensor_stats_old: SQLiteStatementException" ) )
        << text;
}

TEST_F( SensorDatabaseTest, DefinitionsRoundTripWithIdsAboveTheSignedRange ) {
    auto database = Open();
    SensorEvaluationData sensor( "High", "uname -a", true, false, true, true,
                                 TimeDifference( 86400 ), 6, 3, 0.25, 0, 0xF0000001u );
    sensor.SetContentHash();
    database->Add( sensor );
    Potential<SensorEvaluationData> const read = database->Get( 0xF0000001u );
    ASSERT_TRUE( read.Exists() );
    EXPECT_EQ( "High", read.Get().name );
    EXPECT_EQ( "uname -a", read.Get().query );
    EXPECT_EQ( sensor.FlagsWord(), read.Get().FlagsWord() );
    EXPECT_EQ( 86400, read.Get().period.Seconds() );
    EXPECT_EQ( 6u, read.Get().type );
    EXPECT_EQ( 3u, read.Get().result_type );
    EXPECT_EQ( 0.25, read.Get().weight );
    EXPECT_EQ( sensor.content_hash, read.Get().content_hash );
    EXPECT_EQ( CalculateContentHash( read.Get() ), read.Get().content_hash );
    EXPECT_EQ( ( std::map<std::uint32_t, std::uint32_t>{ { 0xF0000001u, sensor.content_hash } } ),
               database->GetHashes() );
    EXPECT_EQ( 1u, database->GetAll().count( 0xF0000001u ) );
    SQLiteDatabase raw( DatabasePath() );
    EXPECT_EQ( 0xF0000001, Number( raw, "select id from sensors" ) );
    EXPECT_FALSE( database->Get( 5 ).Exists() );
}

TEST_F( SensorDatabaseTest, StoringAgainReleasesQuarantineTimeoutsAndStatistics ) {
    auto database = Open();
    SensorEvaluationData const sensor = Sensor( "Slow" );
    database->Add( sensor );
    EXPECT_TRUE( database->AddToQuarantine( sensor.what_hash, AbsoluteTime( 100 ), "timed out" ) );
    for ( int i = 0; i < 3; ++i ) {
        database->IncrementTimeoutCount( sensor.what_hash );
    }
    database->RecordExecution( AbsoluteTime( 100 ), sensor,
                               SensorEvaluationResult::Ok( { "x" }, {} ) );
    ASSERT_TRUE( database->GetStatistics( sensor.what_hash ).Exists() );
    EXPECT_EQ( 3, database->GetTimeoutCount( sensor.what_hash ) );

    database->AddAll( { sensor } );
    EXPECT_FALSE( database->IsQuarantined( sensor.what_hash ) );
    EXPECT_EQ( 0, database->GetTimeoutCount( sensor.what_hash ) );
    EXPECT_FALSE( database->GetStatistics( sensor.what_hash ).Exists() );
    EXPECT_EQ( 1u, database->GetLastExecutions( 10 ).size() );
}

TEST_F( SensorDatabaseTest, QuarantineAndTimeoutsOfStoredAndUnknownSensors ) {
    auto database = Open();
    SensorEvaluationData const a = Sensor( "A" );
    SensorEvaluationData const b = Sensor( "B" );
    database->AddAll( { a, b } );

    EXPECT_EQ( 0, database->GetTimeoutCount( 12345 ) );
    database->IncrementTimeoutCount( 12345 );
    database->ClearTimeoutCount( 12345 );
    EXPECT_FALSE( database->AddToQuarantine( 12345, AbsoluteTime( 1 ), "r" ) );
    EXPECT_FALSE( database->Get( 12345 ).Exists() );
    EXPECT_FALSE( database->RemoveFromQuarantine( a.what_hash ) );
    EXPECT_EQ( 0, database->ClearQuarantine() );

    database->IncrementTimeoutCount( a.what_hash );
    database->IncrementTimeoutCount( a.what_hash );
    EXPECT_EQ( 2, database->GetTimeoutCount( a.what_hash ) );
    database->ClearTimeoutCount( a.what_hash );
    EXPECT_EQ( 0, database->GetTimeoutCount( a.what_hash ) );

    // Times keep their whole second; a second mark replaces time and reason.
    AbsoluteTime const first = int64_t_to_AbsoluteTime( 1700000000 ) + TimeDifference( 1.9 );
    EXPECT_TRUE( database->AddToQuarantine( a.what_hash, first, "first" ) );
    EXPECT_TRUE( database->AddToQuarantine( b.what_hash, first, "b" ) );
    EXPECT_TRUE( database->AddToQuarantine( a.what_hash, first + TimeDifference( 60 ), "second" ) );
    std::vector<QuarantinedSensor> const list = database->GetQuarantinedSensors();
    ASSERT_EQ( 2u, list.size() );
    QuarantinedSensor const& marked = list[0].sensorId == a.what_hash ? list[0] : list[1];
    EXPECT_EQ( "A", marked.name );
    EXPECT_EQ( "second", marked.reason );
    EXPECT_EQ( 1700000061, AbsoluteTime_to_int64_t( marked.quarantinedTime ) );
    EXPECT_EQ( int64_t_to_AbsoluteTime( 1700000061 ), marked.quarantinedTime );

    EXPECT_TRUE( database->IsQuarantined( a.what_hash ) );
    EXPECT_TRUE( database->RemoveFromQuarantine( a.what_hash ) );
    EXPECT_FALSE( database->IsQuarantined( a.what_hash ) );
    EXPECT_EQ( 1, database->ClearQuarantine() );
    EXPECT_TRUE( database->GetQuarantinedSensors().empty() );
}

TEST_F( SensorDatabaseTest, RangesSelectAndDeleteByInclusiveIds ) {
    auto database = Open();
    std::vector<SensorEvaluationData> sensors;
    for ( std::uint32_t id : { 10u, 20u, 30u, 0x80000000u, 0xFFFFFFFFu } ) {
        sensors.push_back(
            Sensor( "S" + std::to_string( id ), "echo " + std::to_string( id ), id ) );
    }
    database->AddAll( sensors );
    EXPECT_EQ( ( std::vector<std::uint32_t>{ sensors[1].content_hash, sensors[2].content_hash,
                                             sensors[3].content_hash } ),
               database->GetHashesInRange( 20, 0x80000000u ) );
    EXPECT_FALSE( database->DeleteInRange( 30, 20 ) );
    EXPECT_FALSE( database->DeleteInRange( 11, 19 ) );
    EXPECT_TRUE( database->DeleteInRange( 0x80000000u, 0xFFFFFFFFu ) );
    EXPECT_TRUE( database->DeleteInRange( 20, 20 ) );
    EXPECT_EQ( 2u, database->GetHashes().size() );
    database->Delete( 10 );
    EXPECT_EQ( ( std::vector<std::uint32_t>{ sensors[2].content_hash } ),
               database->GetHashesInRange( 0, 0xFFFFFFFFu ) );
    database->DeleteAll();
    EXPECT_TRUE( database->GetAll().empty() );
}

TEST_F( SensorDatabaseTest, ProtectedQueriesAreStoredAsBlobsAndMigratedBothWays ) {
    ScopedDataProtection protection;
    auto database = Open();
    SensorEvaluationData const plain = Sensor( "Plain", "echo plain" );
    database->Add( plain );
    database->protectQueries = true;
    SensorEvaluationData const secret = Sensor( "Secret", "echo secret" );
    database->Add( secret );

    SQLiteDatabase raw( DatabasePath() );
    auto stored = [&raw]( SensorEvaluationData const& sensor ) {
        return Text( raw, "select query || '|' || query_protected_flag from sensors where id = " +
                              std::to_string( sensor.what_hash ) );
    };
    std::string const blob = stored( secret );
    EXPECT_EQ( std::string::npos, blob.find( "secret" ) );
    EXPECT_EQ( "|1", blob.substr( blob.size() - 2 ) );
    EXPECT_TRUE( database->IsProtected( secret.what_hash ) );
    EXPECT_FALSE( database->IsProtected( plain.what_hash ) );
    EXPECT_FALSE( database->IsProtected( 999 ) );
    EXPECT_EQ( "echo secret", database->Get( secret.what_hash ).Get().query );

    database->MigrateProtectedQueries();
    EXPECT_TRUE( database->IsProtected( plain.what_hash ) );
    EXPECT_EQ( "echo plain", database->GetAll().at( plain.what_hash ).query );

    database->protectQueries = false;
    database->MigrateProtectedQueries();
    EXPECT_EQ( "echo plain|0", stored( plain ) );
    EXPECT_EQ( "echo secret|0", stored( secret ) );
}

TEST_F( SensorDatabaseTest, QueriesAnotherUserProtectedAreKeptAtOpen ) {
    SensorEvaluationData const secret = Sensor( "Secret", "echo secret" );
    SensorEvaluationData const plain = Sensor( "Plain", "echo plain" );
    {
        ScopedDataProtection owner;
        auto database = Open();
        database->protectQueries = true;
        database->Add( secret );
        database->protectQueries = false;
        database->Add( plain );
    }
    // Another HOME, so another key-encryption key: the row cannot be restored here.
    ScopedDataProtection stranger;
    CapturedLog log;
    auto database = Open();
    EXPECT_TRUE( log.Contains( "Failed to unprotect query for sensor id " +
                               std::to_string( secret.what_hash ) + ", skipping\n" ) );
    EXPECT_EQ( 2u, database->GetHashes().size() );
    EXPECT_EQ( "echo plain", database->Get( plain.what_hash ).Get().query );
    std::string const text = ThrownText( [&] { database->Get( secret.what_hash ); } );
    EXPECT_NE( std::string::npos, text.find( "CannotUnprotectQuery" ) ) << text;
    EXPECT_TRUE( log.Contains( "Failed to unprotect sensor query: " ) );

    // The key's owner may drop such rows, so that the server sends them again.
    database->DeleteUndecryptableSensors();
    EXPECT_TRUE( log.Contains( "Failed to unprotect query for sensor id " +
                               std::to_string( secret.what_hash ) + ", Deleting\n" ) );
    EXPECT_EQ( 1u, database->GetHashes().size() );
}

TEST_F( SensorDatabaseTest, ANonDatabaseFileIsMovedAsideWithItsTexts ) {
    fs::create_directories( PathOf( "Sensors" ) );
    {
        std::ofstream out( DatabasePath() );
        out << "this is not an SQLite database, only text that has taken its place";
    }
    CapturedLog log;
    SensorDatabase::DeleteIfInvalid( DatabasePath() );
    EXPECT_TRUE( log.Contains( "Failed to open sensor database file \"" + DatabasePath() +
                               "\": SQLiteIntegrityCheckFailed: " ) )
        << log.AllText();
    EXPECT_TRUE( log.Contains( "Moved corrupt sensor database file \"" + DatabasePath() +
                               "\" aside to \"" + DatabasePath() + ".corrupt-" ) )
        << log.AllText();
    std::vector<std::string> const aside = AsideFiles( PathOf( "Sensors" ) );
    ASSERT_EQ( 1u, aside.size() );
    EXPECT_FALSE( fs::exists( DatabasePath() ) );
    Open()->Add( Sensor( "Fresh" ) );
}

TEST_F( SensorDatabaseTest, ADatabaseFailingItsIntegrityCheckIsMovedAsideAndAValidOneStays ) {
    {
        auto database = Open();
        std::vector<SensorEvaluationData> sensors;
        for ( int i = 0; i < 400; ++i ) {
            sensors.push_back( Sensor( "S" + std::to_string( i ), std::string( 200, 'q' ) ) );
        }
        database->AddAll( sensors );
        database->ExecuteStatement( "pragma wal_checkpoint(TRUNCATE)" );
    }
    CapturedLog quiet;
    SensorDatabase::DeleteIfInvalid( DatabasePath() );
    EXPECT_EQ( "", quiet.AllText() );
    EXPECT_TRUE( AsideFiles( PathOf( "Sensors" ) ).empty() );

    // Garbage over the middle of the file: the index and table pages no longer agree.
    {
        std::fstream file( DatabasePath(), std::ios::in | std::ios::out | std::ios::binary );
        file.seekp( 4096 * 3 );
        std::string const garbage( 4096 * 4, '\x5A' );
        file.write( garbage.data(), garbage.size() );
    }
    CapturedLog log;
    SensorDatabase::DeleteIfInvalid( DatabasePath() );
    EXPECT_EQ( 1u, AsideFiles( PathOf( "Sensors" ) ).size() ) << log.AllText();
    EXPECT_TRUE( Open()->GetAll().empty() );
}

TEST_F( SensorDatabaseTest, ADatabaseLockedByAnotherProcessIsLeftAsItIs ) {
    Open()->Add( Sensor( "Precious" ) );
    Posix::ThreadModel threads;
    CStandardClock clock;
    Unix::ChildProcessModel processes( clock, threads );
    // python3 as an independent SQLite client holds the file until its input ends; in exclusive
    // locking mode even readers of the WAL file are kept out.
    auto holder = processes.Spawn(
        ChildProcessOptions(
            std::vector<std::string>{ "/usr/bin/python3", "-c",
                                      "import sqlite3, sys\n"
                                      "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                                      "c.execute('pragma locking_mode=exclusive')\n"
                                      "c.execute('begin exclusive')\n"
                                      "print('locked', flush=True)\n"
                                      "sys.stdin.read()\n",
                                      DatabasePath() } )
            .Stdin( ChildProcessStdio::Pipe() )
            .Stdout( ChildProcessStdio::Pipe() )
            .KillOnClose( true ) );
    StopEvent stop;
    std::string said;
    while ( said.find( '\n' ) == std::string::npos ) {
        unsigned char buffer[16];
        std::size_t const count = holder->Stdout().ReadSome(
            Range<unsigned char*>( buffer, buffer + sizeof( buffer ) ), 30.0, stop );
        ASSERT_NE( 0u, count ) << said;
        said.append( reinterpret_cast<char const*>( buffer ), count );
    }
    ASSERT_EQ( "locked\n", said );

    CapturedLog log;
    SensorDatabase::DeleteIfInvalid( DatabasePath() );
    EXPECT_TRUE(
        log.Contains( "Failed to open sensor database file \"" + DatabasePath() + "\": " ) );
    EXPECT_TRUE( log.Contains( "Keeping sensor database file \"" + DatabasePath() +
                               "\", not shown to be corrupt: " ) )
        << log.AllText();
    EXPECT_TRUE( AsideFiles( PathOf( "Sensors" ) ).empty() );

    holder->Stdin().WriteAndEnd( Range<unsigned char const*>(), 30.0, stop );
    EXPECT_TRUE( holder->WaitFor( 30.0 ) );
    EXPECT_TRUE( Open()->Get( Sensor( "Precious" ).what_hash ).Exists() );
}

TEST_F( SensorDatabaseTest, AnotherConnectionsMarksAreSeenAtTheNextQuestion ) {
    auto agent = Open();
    SensorEvaluationData const sensor = Sensor( "Watched" );
    agent->Add( sensor );
    EXPECT_FALSE( agent->IsQuarantined( sensor.what_hash ) );
    EXPECT_TRUE( agent->Get( sensor.what_hash ).Exists() );

    // As the quarantine command does beside a running agent.
    auto command = Open();
    EXPECT_TRUE( command->AddToQuarantine( sensor.what_hash, AbsoluteTime( 9 ), "Manual" ) );
    EXPECT_TRUE( agent->IsQuarantined( sensor.what_hash ) );
    EXPECT_EQ( 1, command->ClearQuarantine() );
    EXPECT_FALSE( agent->IsQuarantined( sensor.what_hash ) );
    command->IncrementTimeoutCount( sensor.what_hash );
    EXPECT_EQ( 1, agent->GetTimeoutCount( sensor.what_hash ) );
}

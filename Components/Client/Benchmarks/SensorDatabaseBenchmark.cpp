// SensorDatabaseBenchmark.cpp - recording executions in the sensor database against one prepared
// insert per transaction on the same kind of file, and the super hash of 5,000 stored sensors.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <map>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "Client/Sensors/SensorDatabase.h"
#include "Client/Sensors/SensorDatabaseCache.h"
#include "Client/Sensors/SensorEvaluationResult.h"
#include "Config/SQLiteStatement.h"
#include "Config/SQLiteTransaction.h"
#include "Messages/SensorHashSet.h"

namespace {

// A folder of its own, removed with the object.
class BenchmarkFolder {
public:
    BenchmarkFolder() {
        char pattern[] = "/tmp/SensorDatabaseBenchmark-XXXXXX";
        m_path = ::mkdtemp( pattern );
    }

    ~BenchmarkFolder() { boost::filesystem::remove_all( m_path ); }

    std::string PathOf( std::string const& name ) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

SensorEvaluationData MakeSensor( int i ) {
    SensorEvaluationData sensor( "Sensor " + std::to_string( i ), "echo " + std::to_string( i ),
                                 false, false, false, false, TimeDifference( 600 ), 4, 1, 0, 0, 0 );
    sensor.SetContentHash();
    return sensor;
}

SensorEvaluationResult MakeResult() {
    SensorEvaluationResult::Times times;
    times.elapsedTime = TimeDifference( 0.02 );
    times.userTime = TimeDifference( 0.01 );
    times.readBytes = 4096;
    return SensorEvaluationResult::Ok( { "value one", "value two" }, times );
}

// The four top-level buckets of the sensor set and the hash over them.
unsigned SuperHash( std::map<std::uint32_t, std::uint32_t> const& hashes ) {
    std::vector<unsigned> buckets[4];
    for ( auto const& [id, contentHash] : hashes ) {
        buckets[SensorHashSet::GetIndex( id, 0, 2 )].push_back( contentHash );
    }
    std::vector<unsigned> top;
    for ( auto const& bucket : buckets ) {
        top.push_back( SensorHashSet::MakeHashOfHashes( bucket ) );
    }
    return SensorHashSet::MakeHashOfHashes( top );
}

void BM_RecordExecution( benchmark::State& state ) {
    BenchmarkFolder folder;
    SensorDatabase database( folder.PathOf( "sensors.db" ) );
    std::vector<SensorEvaluationData> sensors;
    for ( int i = 0; i < 100; ++i ) {
        sensors.push_back( MakeSensor( i ) );
    }
    database.AddAll( sensors );
    SensorEvaluationResult const result = MakeResult();
    std::int64_t second = 1700000000;
    std::size_t next = 0;
    for ( auto _ : state ) {
        database.RecordExecution( int64_t_to_AbsoluteTime( ++second ), sensors[next], result );
        next = ( next + 1 ) % sensors.size();
    }
    state.SetItemsProcessed( state.iterations() );
}

// The floor: one prepared insert of a history-sized row per transaction, WAL on the same file
// system, the same busy time-out.
void BM_PreparedInsertPerTransaction( benchmark::State& state ) {
    BenchmarkFolder folder;
    SQLiteDatabase database( folder.PathOf( "plain.db" ) );
    database.busyTimeout = TimeDifference( 5 );
    database.SetPragma( "journal_mode", "WAL" );
    database.ExecuteStatement(
        "create table history( sequence integer primary key autoincrement, sensor_id int, "
        "executed_timestamp int, real_ms real, read_bytes int, error_message text )" );
    SQLiteStatement insert(
        database,
        "insert into history( sensor_id, executed_timestamp, real_ms, "
        "read_bytes, error_message ) values( :id, :time, :real, :read, null )" );
    std::int64_t second = 1700000000;
    for ( auto _ : state ) {
        SQLiteTransaction transaction( database, SQLiteTransaction::Deferred );
        insert.Reset();
        insert.BindInt64Parameter( ":id", 12345 );
        insert.BindInt64Parameter( ":time", ++second );
        insert.BindDoubleParameter( ":real", 20.0 );
        insert.BindInt64Parameter( ":read", 4096 );
        insert.Execute();
        transaction.Commit();
    }
    state.SetItemsProcessed( state.iterations() );
}

void BM_SuperHashOfStoredSensors( benchmark::State& state ) {
    BenchmarkFolder folder;
    SensorDatabase database( folder.PathOf( "sensors.db" ) );
    std::vector<SensorEvaluationData> sensors;
    for ( int i = 0; i < state.range( 0 ); ++i ) {
        sensors.push_back( MakeSensor( i ) );
    }
    database.AddAll( sensors );
    SensorDatabaseCache cache( database );
    for ( auto _ : state ) {
        benchmark::DoNotOptimize( SuperHash( cache.GetHashes() ) );
    }
}

// The same hash over a map already in memory: what the reading of the rows costs on top.
void BM_SuperHashOfAMapInMemory( benchmark::State& state ) {
    std::map<std::uint32_t, std::uint32_t> hashes;
    for ( int i = 0; i < state.range( 0 ); ++i ) {
        SensorEvaluationData const sensor = MakeSensor( i );
        hashes[sensor.what_hash] = sensor.content_hash;
    }
    for ( auto _ : state ) {
        benchmark::DoNotOptimize( SuperHash( hashes ) );
    }
}

}  // namespace

BENCHMARK( BM_RecordExecution )->Unit( benchmark::kMicrosecond );
BENCHMARK( BM_PreparedInsertPerTransaction )->Unit( benchmark::kMicrosecond );
BENCHMARK( BM_SuperHashOfStoredSensors )->Arg( 5000 )->Unit( benchmark::kMicrosecond );
BENCHMARK( BM_SuperHashOfAMapInMemory )->Arg( 5000 )->Unit( benchmark::kMicrosecond );

// SensorDatabase.cpp - opening, schema, validation and the sensor rows of "sensors.db".

#include "Client/Sensors/SensorDatabase.h"

#include <sqlite3.h>

#include <boost/filesystem/operations.hpp>

#include "Client/Sensors/SensorDatabaseStatements.h"
#include "Config/Posix/OwnerOnlyFile.h"
#include "Config/SQLiteStatement.h"
#include "Config/SQLiteTransaction.h"
#include "Cryptosystem/DataProtectionSerialization.h"
#include "Foundation/LogStream.h"

namespace fs = boost::filesystem;

namespace {

constexpr double BUSY_TIMEOUT_SECONDS = 5;

// A stored query that this process cannot restore.
class CannotUnprotectQuery : public BasicException {};

char const VERSION_0[] =
    "create table sensors( id integer primary key not null, name text not null, query text not "
    "null, period real not null, type int not null, result_type int not null, content_hash int "
    "not null, weight real not null, event_flag int not null, ignore_case_flag int not null, "
    "report_plural_sets_flag int not null, keep_duplicates_flag int not null, timeout_count int "
    "not null, quarantined_timestamp int, quarantined_reason text, query_protected_flag int not "
    "null default 0 );"
    "create table sensor_history( sequence integer primary key autoincrement, sensor_id int not "
    "null, sensor_content_hash int not null, sensor_name text not null, sensor_parameters text, "
    "sensor_source_id int, sensor_source_content_hash int, sensor_source_name text, "
    "executed_timestamp int not null, unique_string_count int not null, total_string_bytes int "
    "not null, error_message text, real_ms real not null, user_ms real not null, sys_ms real not "
    "null, read_bytes int not null, write_bytes int not null, other_bytes int not null );"
    "create table sensor_stats( sensor_id integer primary key not null, last_executed_timestamp "
    "int not null, execution_count real not null, real_ms_avg real not null, real_ms_var real not "
    "null, user_ms_avg real not null, user_ms_var real not null, sys_ms_avg real not null, "
    "sys_ms_var real not null, read_bytes_avg real not null, read_bytes_var real not null, "
    "write_bytes_avg real not null, write_bytes_var real not null, other_bytes_avg real not null, "
    "other_bytes_var real not null )";

char const VERSION_1[] =
    "alter table sensor_stats rename to sensor_stats_old;"
    "create table sensor_stats( sensor_id integer primary key not null, last_executed_timestamp "
    "int not null, execution_count real not null, real_ms_min real not null, real_ms_max real not "
    "null, real_ms_avg real not null, real_ms_var real not null, user_ms_avg real not null, "
    "user_ms_var real not null, sys_ms_avg real not null, sys_ms_var real not null, "
    "read_bytes_avg real not null, read_bytes_var real not null, write_bytes_avg real not null, "
    "write_bytes_var real not null, other_bytes_avg real not null, other_bytes_var real not null "
    ");"
    "insert into sensor_stats( sensor_id, last_executed_timestamp, execution_count, real_ms_min, "
    "real_ms_max, real_ms_avg, real_ms_var, user_ms_avg, user_ms_var, sys_ms_avg, sys_ms_var, "
    "read_bytes_avg, read_bytes_var, write_bytes_avg, write_bytes_var, other_bytes_avg, "
    "other_bytes_var ) select sensor_id, last_executed_timestamp, execution_count, real_ms_avg, "
    "real_ms_avg, real_ms_avg, real_ms_var, user_ms_avg, user_ms_var, sys_ms_avg, sys_ms_var, "
    "read_bytes_avg, read_bytes_var, write_bytes_avg, write_bytes_var, other_bytes_avg, "
    "other_bytes_var from sensor_stats_old;"
    "drop table sensor_stats_old";

char const STORE_QUERY[] =
    "replace into sensors( id, name, query, period, type, result_type, content_hash, weight, "
    "event_flag, ignore_case_flag, report_plural_sets_flag, keep_duplicates_flag, timeout_count, "
    "quarantined_timestamp, quarantined_reason, query_protected_flag )values( :id, :name, :query, "
    ":period, :type, :result_type, :content_hash, :weight, :event_flag, :ignore_case_flag, "
    ":report_plural_sets_flag, :keep_duplicates_flag, 0, null, null, :query_protected_flag )";

char const SELECT_COLUMNS[] =
    "select id, name, query, period, type, result_type, content_hash, weight, event_flag, "
    "ignore_case_flag, report_plural_sets_flag, keep_duplicates_flag, query_protected_flag from "
    "sensors";

std::uint32_t ReadId( SQLiteStatement& statement, char const* column ) {
    return static_cast<std::uint32_t>( statement.GetColumnAsInt64( column ) );
}

std::string RestoreQuery( std::string const& stored ) {
    try {
        ProtectedString plain = DataProtectionSerialization::LoadSerializedBlobAsString( stored );
        auto const& text = plain.GetUnsafeString();
        return std::string( text.data(), text.size() );
    } catch ( ... ) {
        KORVEL_LOG( 0,
                    "Failed to unprotect sensor query: " << WhatOfCaughtException() << std::endl );
        throw CannotUnprotectQuery();
    }
}

std::string ProtectQuery( std::string const& query ) {
    std::string copy = query;
    return DataProtectionSerialization::MakeSerializedBlob( copy );
}

SensorEvaluationData ReadRow( SQLiteStatement& statement ) {
    bool const isProtected = statement.GetColumnAsInt32( "query_protected_flag" ) != 0;
    std::string query = statement.GetColumnAsString( "query" );
    if ( isProtected ) {
        query = RestoreQuery( query );
    }
    std::uint32_t const id = ReadId( statement, "id" );
    std::uint32_t const contentHash = ReadId( statement, "content_hash" );
    double const weight = statement.GetColumnAsDouble( "weight" );
    auto const resultType =
        static_cast<std::uint32_t>( statement.GetColumnAsInt64( "result_type" ) );
    auto const type = static_cast<std::uint32_t>( statement.GetColumnAsInt64( "type" ) );
    double const period = statement.GetColumnAsDouble( "period" );
    bool const keepDuplicates = statement.GetColumnAsInt32( "keep_duplicates_flag" ) != 0;
    bool const reportPluralSets = statement.GetColumnAsInt32( "report_plural_sets_flag" ) != 0;
    bool const ignoreCase = statement.GetColumnAsInt32( "ignore_case_flag" ) != 0;
    bool const event = statement.GetColumnAsInt32( "event_flag" ) != 0;
    std::string const name = statement.GetColumnAsString( "name" );
    return SensorEvaluationData( name, query, event, ignoreCase, reportPluralSets, keepDuplicates,
                                 TimeDifference( period ), type, resultType, weight, contentHash,
                                 id );
}

// Only a verdict of the integrity check or of SQLite itself counts as corruption.
bool ProvenCorrupt( std::string const& path, std::string& finding ) {
    try {
        SQLiteDatabase probe( path, SQLITE_OPEN_READWRITE );
        probe.busyTimeout = TimeDifference( BUSY_TIMEOUT_SECONDS );
        return probe.IsCorrupt( finding );
    } catch ( ... ) {
        finding = WhatOfCaughtException();
        return false;
    }
}

}  // namespace

std::string SensorDatabaseSchema::GetSchemaNamespace() const {
    return "sensor";
}

std::uint32_t SensorDatabaseSchema::GetLatestSchemaVersion() const {
    return 1;
}

std::string SensorDatabaseSchema::GetMigrationSQL( std::uint32_t version ) const {
    switch ( version ) {
    case 0:
        return VERSION_0;
    case 1:
        return VERSION_1;
    default:
        throw SQLiteSchemaMigrationFailed();
    }
}

std::string SensorDatabase::GetQuery() {
    return std::string( SELECT_COLUMNS ) + " where id = :id";
}

std::string SensorDatabase::GetTimeoutQuery() {
    return "select timeout_count from sensors where id = :id";
}

std::string SensorDatabase::ClearTimeoutQuery() {
    return "update sensors set timeout_count = 0 where id = :id";
}

std::string SensorDatabase::IsQuarantinedQuery() {
    return "select id from sensors where id = :id and quarantined_timestamp is not null";
}

std::string SensorDatabase::AddToQuarantineQuery() {
    return "update sensors set quarantined_timestamp = :timestamp, quarantined_reason = :reason "
           "where id = :id";
}

std::string SensorDatabase::RemoveFromQuarantineQuery() {
    return "update sensors set quarantined_timestamp = null, quarantined_reason = null where id = "
           ":id and quarantined_timestamp is not null";
}

std::string SensorDatabase::ClearQuarantineQuery() {
    return "update sensors set quarantined_timestamp = null, quarantined_reason = null where "
           "quarantined_timestamp is not null";
}

std::string SensorDatabase::GetQuarantinedSensorsQuery() {
    return "select id, name, quarantined_timestamp, quarantined_reason from sensors where "
           "quarantined_timestamp is not null";
}

std::string SensorDatabase::IncrementTimeoutCountQuery() {
    return "update sensors set timeout_count = timeout_count + 1 where id = :id";
}

std::string SensorDatabase::GetAllQuery() {
    return SELECT_COLUMNS;
}

std::string SensorDatabase::GetHashesQuery() {
    return "select id, content_hash from sensors";
}

std::string SensorDatabase::GetHashesInRangeQuery() {
    return "select content_hash from sensors where id >= :start and id <= :end";
}

std::string SensorDatabase::DeleteFromSensorStatsQuery() {
    return "delete from sensor_stats where sensor_id = :sensor_id";
}

std::string SensorDatabase::DeleteQuery() {
    return "delete from sensors where id = :id";
}

std::string SensorDatabase::DeleteInRangeQuery() {
    return "delete from sensors where id >= :start and id <= :end";
}

std::string SensorDatabase::PruneStatisticsQuery() {
    return "delete from sensor_stats where last_executed_timestamp < :timestamp";
}

std::string SensorDatabase::IsProtectedQuery() {
    return "select query_protected_flag from sensors where id = :id";
}

SensorDatabase::Statements::Statements( SQLiteDatabase const& database )
    : get( database, GetQuery() ),
      getTimeout( database, GetTimeoutQuery() ),
      clearTimeout( database, ClearTimeoutQuery() ),
      isQuarantined( database, IsQuarantinedQuery() ),
      addToQuarantine( database, AddToQuarantineQuery() ),
      removeFromQuarantine( database, RemoveFromQuarantineQuery() ),
      clearQuarantine( database, ClearQuarantineQuery() ),
      getQuarantined( database, GetQuarantinedSensorsQuery() ),
      incrementTimeout( database, IncrementTimeoutCountQuery() ),
      getAll( database, GetAllQuery() ),
      getHashes( database, GetHashesQuery() ),
      getHashesInRange( database, GetHashesInRangeQuery() ),
      store( database, STORE_QUERY ),
      deleteStatistics( database, DeleteFromSensorStatsQuery() ),
      deleteOne( database, DeleteQuery() ),
      deleteInRange( database, DeleteInRangeQuery() ),
      updateStatistics( database, UpdateStatisticsQuery() ),
      addHistory( database, AddHistoryQuery() ),
      getStatistics( database, GetStatisticsQuery() ),
      pruneStatistics( database, PruneStatisticsQuery() ),
      isProtected( database, IsProtectedQuery() ) {}

SensorDatabase::SensorDatabase( std::string const& path )
    : SQLiteDatabase( [&path]() {
          // SQLite would make the file 0644 less the umask; made first, it is the owner's alone.
          if ( path != ":memory:" ) {
              fs::path const file( path );
              if ( file.has_parent_path() && !fs::exists( file.parent_path() ) ) {
                  fs::create_directories( file.parent_path() );
              }
              Posix::CreateOwnerOnlyFile( path );
          }
          return path;
      }() ) {
    // Before the check: a file another process holds is waited out, not taken for damage.
    busyTimeout = TimeDifference( BUSY_TIMEOUT_SECONDS );
    IntegrityCheck();
    SetPragma( "journal_mode", "WAL" );
    SensorDatabaseSchema().Migrate( *this );
    m_statements = std::make_unique<Statements>( *this );
    CheckProtectedQueries( false );
}

SensorDatabase::~SensorDatabase() {
    // The statements go before the connection closes.
    m_statements.reset();
}

void SensorDatabase::DeleteIfInvalid( std::string const& path ) {
    try {
        SensorDatabase database( path );
        return;
    } catch ( ... ) {
        KORVEL_LOG( 0, "Failed to open sensor database file \""
                           << path << "\": " << WhatOfCaughtException() << std::endl );
    }
    std::string finding;
    if ( !ProvenCorrupt( path, finding ) ) {
        KORVEL_LOG( 0, "Keeping sensor database file \""
                           << path << "\", not shown to be corrupt: " << finding << std::endl );
        return;
    }
    std::string const aside = MoveSQLiteFilesAside( path );
    KORVEL_LOG( 0, "Moved corrupt sensor database file \"" << path << "\" aside to \"" << aside
                                                           << "\": " << finding << std::endl );
}

Potential<SensorEvaluationData> SensorDatabase::Get( std::uint32_t id ) {
    SQLiteStatement& statement = m_statements->get;
    statement.Reset();
    statement.BindInt64Parameter( ":id", id );
    if ( !statement.FetchNext() ) {
        return Potential<SensorEvaluationData>();
    }
    SensorEvaluationData sensor = ReadRow( statement );
    // A statement left on a row would hold its read snapshot open between calls.
    statement.Reset();
    return sensor;
}

std::map<std::uint32_t, SensorEvaluationData> SensorDatabase::GetAll() {
    std::map<std::uint32_t, SensorEvaluationData> sensors;
    SQLiteStatement& statement = m_statements->getAll;
    statement.Reset();
    while ( statement.FetchNext() ) {
        sensors.insert_or_assign( ReadId( statement, "id" ), ReadRow( statement ) );
    }
    return sensors;
}

std::map<std::uint32_t, std::uint32_t> SensorDatabase::GetHashes() {
    std::map<std::uint32_t, std::uint32_t> hashes;
    SQLiteStatement& statement = m_statements->getHashes;
    statement.Reset();
    while ( statement.FetchNext() ) {
        hashes[ReadId( statement, "id" )] = ReadId( statement, "content_hash" );
    }
    return hashes;
}

std::vector<std::uint32_t> SensorDatabase::GetHashesInRange( std::uint32_t start,
                                                             std::uint32_t end ) {
    std::vector<std::uint32_t> hashes;
    SQLiteStatement& statement = m_statements->getHashesInRange;
    statement.Reset();
    statement.BindInt64Parameter( ":start", start );
    statement.BindInt64Parameter( ":end", end );
    while ( statement.FetchNext() ) {
        hashes.push_back( ReadId( statement, "content_hash" ) );
    }
    return hashes;
}

void SensorDatabase::StoreRow( SensorEvaluationData const& sensor ) {
    bool const protect = protectQueries.load();
    SQLiteStatement& statement = m_statements->store;
    statement.Reset();
    statement.BindInt64Parameter( ":id", sensor.what_hash );
    statement.BindStringParameter( ":name", sensor.name );
    statement.BindStringParameter( ":query",
                                   protect ? ProtectQuery( sensor.query ) : sensor.query );
    statement.BindInt32Parameter( ":query_protected_flag", protect ? 1 : 0 );
    statement.BindDoubleParameter( ":period", sensor.period.Seconds() );
    statement.BindInt32Parameter( ":type", static_cast<std::int32_t>( sensor.type ) );
    statement.BindInt32Parameter( ":result_type", static_cast<std::int32_t>( sensor.result_type ) );
    statement.BindInt64Parameter( ":content_hash", sensor.content_hash );
    statement.BindDoubleParameter( ":weight", sensor.weight );
    statement.BindInt32Parameter( ":event_flag", sensor.event_flag ? 1 : 0 );
    statement.BindInt32Parameter( ":ignore_case_flag", sensor.ignore_case_flag ? 1 : 0 );
    statement.BindInt32Parameter( ":report_plural_sets_flag",
                                  sensor.report_plural_sets_flag ? 1 : 0 );
    statement.BindInt32Parameter( ":keep_duplicates_flag", sensor.keep_duplicates_flag ? 1 : 0 );
    statement.Execute();
}

void SensorDatabase::DeleteStatistics( std::uint32_t id ) {
    SQLiteStatement& statement = m_statements->deleteStatistics;
    statement.Reset();
    statement.BindInt64Parameter( ":sensor_id", id );
    statement.Execute();
}

void SensorDatabase::Add( SensorEvaluationData const& sensor ) {
    SQLiteTransaction transaction( *this, SQLiteTransaction::Deferred );
    StoreRow( sensor );
    DeleteStatistics( sensor.what_hash );
    transaction.Commit();
}

void SensorDatabase::AddAll( std::vector<SensorEvaluationData> const& sensors ) {
    SQLiteTransaction transaction( *this, SQLiteTransaction::Deferred );
    for ( SensorEvaluationData const& sensor : sensors ) {
        StoreRow( sensor );
    }
    for ( SensorEvaluationData const& sensor : sensors ) {
        DeleteStatistics( sensor.what_hash );
    }
    transaction.Commit();
}

void SensorDatabase::Delete( std::uint32_t id ) {
    SQLiteStatement& statement = m_statements->deleteOne;
    statement.Reset();
    statement.BindInt64Parameter( ":id", id );
    statement.Execute();
}

bool SensorDatabase::DeleteInRange( std::uint32_t start, std::uint32_t end ) {
    SQLiteStatement& statement = m_statements->deleteInRange;
    statement.Reset();
    statement.BindInt64Parameter( ":start", start );
    statement.BindInt64Parameter( ":end", end );
    statement.Execute();
    return Changes() != 0;
}

void SensorDatabase::DeleteAll() {
    SQLiteStatement( *this, "delete from sensors" ).Execute();
}

int SensorDatabase::GetTimeoutCount( std::uint32_t id ) {
    SQLiteStatement& statement = m_statements->getTimeout;
    statement.Reset();
    statement.BindInt64Parameter( ":id", id );
    int const count = statement.FetchNext() ? statement.GetColumnAsInt32( "timeout_count" ) : 0;
    statement.Reset();
    return count;
}

void SensorDatabase::IncrementTimeoutCount( std::uint32_t id ) {
    SQLiteStatement& statement = m_statements->incrementTimeout;
    statement.Reset();
    statement.BindInt64Parameter( ":id", id );
    statement.Execute();
}

void SensorDatabase::ClearTimeoutCount( std::uint32_t id ) {
    SQLiteStatement& statement = m_statements->clearTimeout;
    statement.Reset();
    statement.BindInt64Parameter( ":id", id );
    statement.Execute();
}

bool SensorDatabase::IsQuarantined( std::uint32_t id ) {
    SQLiteStatement& statement = m_statements->isQuarantined;
    statement.Reset();
    statement.BindInt64Parameter( ":id", id );
    bool const quarantined = statement.FetchNext();
    statement.Reset();
    return quarantined;
}

bool SensorDatabase::AddToQuarantine( std::uint32_t id,
                                      AbsoluteTime time,
                                      std::string const& reason ) {
    SQLiteStatement& statement = m_statements->addToQuarantine;
    statement.Reset();
    statement.BindInt64Parameter( ":id", id );
    statement.BindInt64Parameter( ":timestamp", AbsoluteTime_to_int64_t( time ) );
    statement.BindStringParameter( ":reason", reason );
    statement.Execute();
    return Changes() != 0;
}

bool SensorDatabase::RemoveFromQuarantine( std::uint32_t id ) {
    SQLiteStatement& statement = m_statements->removeFromQuarantine;
    statement.Reset();
    statement.BindInt64Parameter( ":id", id );
    statement.Execute();
    return Changes() != 0;
}

int SensorDatabase::ClearQuarantine() {
    SQLiteStatement& statement = m_statements->clearQuarantine;
    statement.Reset();
    statement.Execute();
    return Changes();
}

std::vector<QuarantinedSensor> SensorDatabase::GetQuarantinedSensors() {
    std::vector<QuarantinedSensor> sensors;
    SQLiteStatement& statement = m_statements->getQuarantined;
    statement.Reset();
    while ( statement.FetchNext() ) {
        sensors.emplace_back(
            ReadId( statement, "id" ), statement.GetColumnAsString( "name" ),
            int64_t_to_AbsoluteTime( statement.GetColumnAsInt64( "quarantined_timestamp" ) ),
            statement.GetColumnAsString( "quarantined_reason" ) );
    }
    return sensors;
}

bool SensorDatabase::IsProtected( std::uint32_t id ) {
    SQLiteStatement& statement = m_statements->isProtected;
    statement.Reset();
    statement.BindInt64Parameter( ":id", id );
    bool const isProtected =
        statement.FetchNext() && statement.GetColumnAsInt32( "query_protected_flag" ) != 0;
    statement.Reset();
    return isProtected;
}

void SensorDatabase::MigrateProtectedQueries() {
    bool const protect = protectQueries.load();
    std::map<std::uint32_t, std::pair<std::int64_t, std::string>> rows;
    {
        SQLiteStatement select(
            *this,
            "select id, query from sensors where query_protected_flag != :target_protected_flag" );
        select.BindInt32Parameter( ":target_protected_flag", protect ? 1 : 0 );
        while ( select.FetchNext() ) {
            std::int64_t const id = select.GetColumnAsInt64( "id" );
            rows[static_cast<std::uint32_t>( id )] = { id, select.GetColumnAsString( "query" ) };
        }
    }
    SQLiteStatement update( *this,
                            "update sensors set query = :query, query_protected_flag = "
                            ":target_protected_flag where id = :id" );
    for ( auto const& [key, row] : rows ) {
        update.BindInt64Parameter( ":id", row.first );
        update.BindStringParameter(
            ":query", protect ? ProtectQuery( row.second ) : RestoreQuery( row.second ) );
        update.BindInt32Parameter( ":target_protected_flag", protect ? 1 : 0 );
        update.Execute();
        update.Reset();
    }
}

void SensorDatabase::DeleteUndecryptableSensors() {
    CheckProtectedQueries( true );
}

void SensorDatabase::CheckProtectedQueries( bool deleteUnreadable ) {
    std::vector<std::uint32_t> unreadable;
    SQLiteStatement& statement = m_statements->getAll;
    statement.Reset();
    while ( statement.FetchNext() ) {
        std::uint32_t const id = ReadId( statement, "id" );
        try {
            ReadRow( statement );
        } catch ( CannotUnprotectQuery const& ) {
            if ( deleteUnreadable ) {
                KORVEL_LOG( 10, "Failed to unprotect query for sensor id " << id << ", Deleting"
                                                                           << std::endl );
                unreadable.push_back( id );
            } else {
                KORVEL_LOG( 10, "Failed to unprotect query for sensor id " << id << ", skipping"
                                                                           << std::endl );
            }
        } catch ( ... ) {
            KORVEL_LOG( 0, "Failed to read sensor id " << id << ": " << WhatOfCaughtException()
                                                       << std::endl );
        }
    }
    statement.Reset();
    for ( std::uint32_t id : unreadable ) {
        Delete( id );
    }
}

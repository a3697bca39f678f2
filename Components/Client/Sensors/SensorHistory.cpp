// SensorHistory.cpp - the execution history and running statistics of the sensor database.

#include <json/json.h>

#include <memory>
#include <sstream>

#include "Client/Sensors/SensorDatabase.h"
#include "Client/Sensors/SensorDatabaseStatements.h"
#include "Client/Sensors/SensorEvaluationResult.h"
#include "Config/SQLiteStatement.h"
#include "Config/SQLiteTransaction.h"
#include "Protobuf/QueryMessage314.pb.h"
#include "Protobuf/SensorStatsMerge.h"
#include "XML/JSONWriter.h"

namespace {

constexpr double MILLISECONDS = 0.001;

std::string ParametersJSON( std::vector<SensorParameterValue> const& parameters ) {
    JSONWriter writer;
    for ( SensorParameterValue const& parameter : parameters ) {
        writer.StartObject( parameter.key );
        writer.SetValue( Json::Value( parameter.value ) );
        writer.EndObject();
    }
    return writer.GetString( false );
}

// An unreadable text gives an empty list, still present.
std::vector<SensorParameterValue> ParseParameters( std::string const& text ) {
    std::vector<SensorParameterValue> parameters;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> const reader( builder.newCharReader() );
    Json::Value root;
    std::string errors;
    if ( !reader->parse( text.data(), text.data() + text.size(), &root, &errors ) ||
         !root.isObject() ) {
        return parameters;
    }
    for ( std::string const& name : root.getMemberNames() ) {
        Json::Value const& value = root[name];
        std::string textValue;
        if ( value.isString() || value.isNumeric() || value.isBool() ) {
            textValue = value.asString();
        } else if ( !value.isNull() ) {
            Json::StreamWriterBuilder writerBuilder;
            writerBuilder["indentation"] = "";
            textValue = Json::writeString( writerBuilder, value );
        }
        parameters.push_back( { name, textValue } );
    }
    return parameters;
}

}  // namespace

std::string SensorDatabase::UpdateStatisticsQuery() {
    return "replace into sensor_stats ( sensor_id, last_executed_timestamp, execution_count, "
           "real_ms_min, real_ms_max, real_ms_avg, real_ms_var, user_ms_avg, user_ms_var, "
           "sys_ms_avg, sys_ms_var, read_bytes_avg, read_bytes_var, write_bytes_avg, "
           "write_bytes_var, other_bytes_avg, other_bytes_var ) values( :sensor_id, "
           ":last_executed_timestamp, :execution_count, :real_ms_min, :real_ms_max, :real_ms_avg, "
           ":real_ms_var, :user_ms_avg, :user_ms_var, :sys_ms_avg, :sys_ms_var, :read_bytes_avg, "
           ":read_bytes_var, :write_bytes_avg, :write_bytes_var, :other_bytes_avg, "
           ":other_bytes_var )";
}

std::string SensorDatabase::AddHistoryQuery() {
    return "insert into sensor_history(sensor_id, sensor_content_hash, sensor_name, "
           "sensor_parameters, sensor_source_id, sensor_source_content_hash, sensor_source_name, "
           "executed_timestamp, unique_string_count, total_string_bytes, error_message, real_ms, "
           "user_ms, sys_ms, read_bytes, write_bytes, other_bytes )values(:sensor_id, "
           ":sensor_content_hash, :sensor_name, :sensor_parameters, :sensor_source_id, "
           ":sensor_source_content_hash, :sensor_source_name, :executed_timestamp, "
           ":unique_string_count, :total_string_bytes, :error_message, :real_ms, :user_ms, "
           ":sys_ms, :read_bytes, :write_bytes, :other_bytes )";
}

std::string SensorDatabase::GetStatisticsQuery() {
    return "select last_executed_timestamp, execution_count, real_ms_min, real_ms_max, "
           "real_ms_avg, real_ms_var, user_ms_avg, user_ms_var, sys_ms_avg, sys_ms_var, "
           "read_bytes_avg, read_bytes_var, write_bytes_avg, write_bytes_var, other_bytes_avg, "
           "other_bytes_var from sensor_stats where sensor_id = :sensor_id";
}

void SensorDatabase::RecordExecution( AbsoluteTime time,
                                      SensorEvaluationData const& sensor,
                                      SensorEvaluationResult const& result ) {
    SQLiteTransaction transaction( *this, SQLiteTransaction::Deferred );
    AddHistory( time, sensor, result );
    if ( result.ResultStatus() == SensorEvaluationResult::ResultStatusType::Ok ) {
        UpdateStatistics( time, sensor.what_hash, result );
        if ( sensor.IsTempSensor() ) {
            Potential<SensorEvaluationData> const source = Get( sensor.source_what_hash );
            if ( source.Exists() && source.Get().content_hash == sensor.source_content_hash ) {
                UpdateStatistics( time, sensor.source_what_hash, result );
            }
        }
    }
    transaction.Commit();
}

void SensorDatabase::AddHistory( AbsoluteTime time,
                                 SensorEvaluationData const& sensor,
                                 SensorEvaluationResult const& result ) {
    SQLiteStatement& statement = m_statements->addHistory;
    statement.ClearBindings();
    statement.Reset();
    statement.BindInt64Parameter( ":sensor_id", sensor.what_hash );
    statement.BindInt64Parameter( ":sensor_content_hash", sensor.content_hash );
    statement.BindStringParameter( ":sensor_name", sensor.name );
    if ( sensor.IsTempSensor() ) {
        statement.BindStringParameter( ":sensor_parameters", ParametersJSON( sensor.parameters ) );
        statement.BindInt64Parameter( ":sensor_source_id", sensor.source_what_hash );
        statement.BindInt64Parameter( ":sensor_source_content_hash", sensor.source_content_hash );
        statement.BindStringParameter( ":sensor_source_name", sensor.source_name );
    }
    statement.BindInt64Parameter( ":executed_timestamp", AbsoluteTime_to_int64_t( time ) );
    statement.BindInt32Parameter( ":unique_string_count",
                                  static_cast<std::int32_t>( result.UniqueStringCount() ) );
    statement.BindInt32Parameter( ":total_string_bytes",
                                  static_cast<std::int32_t>( result.TotalStringBytes() ) );
    if ( result.ResultStatus() != SensorEvaluationResult::ResultStatusType::Ok ) {
        statement.BindStringParameter( ":error_message", result.ErrorMessage() );
    }
    SensorEvaluationResult::Times const& times = result.GetTimes();
    statement.BindDoubleParameter( ":real_ms", times.elapsedTime.Seconds() / MILLISECONDS );
    statement.BindDoubleParameter( ":user_ms", times.userTime.Seconds() / MILLISECONDS );
    statement.BindDoubleParameter( ":sys_ms", times.sysTime.Seconds() / MILLISECONDS );
    statement.BindInt64Parameter( ":read_bytes", static_cast<std::int64_t>( times.readBytes ) );
    statement.BindInt64Parameter( ":write_bytes", static_cast<std::int64_t>( times.writeBytes ) );
    statement.BindInt64Parameter( ":other_bytes", static_cast<std::int64_t>( times.otherBytes ) );
    statement.Execute();
}

void SensorDatabase::UpdateStatistics( AbsoluteTime time,
                                       std::uint32_t id,
                                       SensorEvaluationResult const& result ) {
    SensorEvaluationResult::Times const& times = result.GetTimes();
    QueryMessage314::SensorStats sample;
    double const real = times.elapsedTime.Seconds() / MILLISECONDS;
    sample.set_count( 1.0 );
    sample.set_real_ms_min( real );
    sample.set_real_ms_max( real );
    sample.set_real_ms_avg( real );
    sample.set_real_ms_var( 0 );
    sample.set_user_ms_avg( times.userTime.Seconds() / MILLISECONDS );
    sample.set_user_ms_var( 0 );
    sample.set_sys_ms_avg( times.sysTime.Seconds() / MILLISECONDS );
    sample.set_sys_ms_var( 0 );
    sample.set_read_bytes_avg( static_cast<double>( times.readBytes ) );
    sample.set_read_bytes_var( 0 );
    sample.set_write_bytes_avg( static_cast<double>( times.writeBytes ) );
    sample.set_write_bytes_var( 0 );
    sample.set_other_bytes_avg( static_cast<double>( times.otherBytes ) );
    sample.set_other_bytes_var( 0 );

    auto const stored = GetStatistics( id );
    if ( stored.Exists() ) {
        QueryMessage314::MergeSensorStats( stored.Get().second, sample );
    }

    SQLiteStatement& statement = m_statements->updateStatistics;
    statement.Reset();
    statement.BindInt64Parameter( ":sensor_id", id );
    statement.BindInt64Parameter( ":last_executed_timestamp", AbsoluteTime_to_int64_t( time ) );
    statement.BindDoubleParameter( ":execution_count", sample.count() );
    statement.BindDoubleParameter( ":real_ms_min", sample.real_ms_min() );
    statement.BindDoubleParameter( ":real_ms_max", sample.real_ms_max() );
    statement.BindDoubleParameter( ":real_ms_avg", sample.real_ms_avg() );
    statement.BindDoubleParameter( ":real_ms_var", sample.real_ms_var() );
    statement.BindDoubleParameter( ":user_ms_avg", sample.user_ms_avg() );
    statement.BindDoubleParameter( ":user_ms_var", sample.user_ms_var() );
    statement.BindDoubleParameter( ":sys_ms_avg", sample.sys_ms_avg() );
    statement.BindDoubleParameter( ":sys_ms_var", sample.sys_ms_var() );
    statement.BindDoubleParameter( ":read_bytes_avg", sample.read_bytes_avg() );
    statement.BindDoubleParameter( ":read_bytes_var", sample.read_bytes_var() );
    statement.BindDoubleParameter( ":write_bytes_avg", sample.write_bytes_avg() );
    statement.BindDoubleParameter( ":write_bytes_var", sample.write_bytes_var() );
    statement.BindDoubleParameter( ":other_bytes_avg", sample.other_bytes_avg() );
    statement.BindDoubleParameter( ":other_bytes_var", sample.other_bytes_var() );
    statement.Execute();
}

Potential<std::pair<AbsoluteTime, QueryMessage314::SensorStats>> SensorDatabase::GetStatistics(
    std::uint32_t id ) const {
    SQLiteStatement& statement = m_statements->getStatistics;
    statement.Reset();
    statement.BindInt64Parameter( ":sensor_id", id );
    if ( !statement.FetchNext() ) {
        return {};
    }
    QueryMessage314::SensorStats stats;
    stats.set_what_hash( id );
    stats.set_count( statement.GetColumnAsDouble( "execution_count" ) );
    stats.set_real_ms_min( statement.GetColumnAsDouble( "real_ms_min" ) );
    stats.set_real_ms_max( statement.GetColumnAsDouble( "real_ms_max" ) );
    stats.set_real_ms_avg( statement.GetColumnAsDouble( "real_ms_avg" ) );
    stats.set_real_ms_var( statement.GetColumnAsDouble( "real_ms_var" ) );
    stats.set_user_ms_avg( statement.GetColumnAsDouble( "user_ms_avg" ) );
    stats.set_user_ms_var( statement.GetColumnAsDouble( "user_ms_var" ) );
    stats.set_sys_ms_avg( statement.GetColumnAsDouble( "sys_ms_avg" ) );
    stats.set_sys_ms_var( statement.GetColumnAsDouble( "sys_ms_var" ) );
    stats.set_read_bytes_avg( statement.GetColumnAsDouble( "read_bytes_avg" ) );
    stats.set_read_bytes_var( statement.GetColumnAsDouble( "read_bytes_var" ) );
    stats.set_write_bytes_avg( statement.GetColumnAsDouble( "write_bytes_avg" ) );
    stats.set_write_bytes_var( statement.GetColumnAsDouble( "write_bytes_var" ) );
    stats.set_other_bytes_avg( statement.GetColumnAsDouble( "other_bytes_avg" ) );
    stats.set_other_bytes_var( statement.GetColumnAsDouble( "other_bytes_var" ) );
    AbsoluteTime const last =
        int64_t_to_AbsoluteTime( statement.GetColumnAsInt64( "last_executed_timestamp" ) );
    // The statement is done with before the caller prepares another on the connection.
    statement.Reset();
    return std::make_pair( last, stats );
}

void SensorDatabase::PruneStatistics( AbsoluteTime time ) {
    SQLiteStatement& statement = m_statements->pruneStatistics;
    statement.Reset();
    statement.BindInt64Parameter( ":timestamp", AbsoluteTime_to_int64_t( time ) );
    statement.Execute();
}

std::vector<SensorHistoryItem> SensorDatabase::GetLastExecutions( std::uint32_t count ) const {
    std::vector<SensorHistoryItem> items;
    SQLiteStatement statement(
        *this,
        "select sensor_id, sensor_content_hash, sensor_name, sensor_source_id, "
        "sensor_source_content_hash, sensor_source_name, sensor_parameters, executed_timestamp, "
        "unique_string_count, total_string_bytes, error_message, real_ms, user_ms, sys_ms, "
        "read_bytes, write_bytes, other_bytes from sensor_history order by sequence desc limit " +
            std::to_string( count ) );
    while ( statement.FetchNext() ) {
        SensorHistoryItem item;
        item.sensorId = static_cast<std::uint32_t>( statement.GetColumnAsInt64( "sensor_id" ) );
        item.contentHash =
            static_cast<std::uint32_t>( statement.GetColumnAsInt64( "sensor_content_hash" ) );
        item.name = statement.GetColumnAsString( "sensor_name" );
        if ( !statement.IsColumnNull( "sensor_source_id" ) ) {
            item.sourceId =
                static_cast<std::uint32_t>( statement.GetColumnAsInt64( "sensor_source_id" ) );
        }
        if ( !statement.IsColumnNull( "sensor_source_content_hash" ) ) {
            item.sourceContentHash = static_cast<std::uint32_t>(
                statement.GetColumnAsInt64( "sensor_source_content_hash" ) );
        }
        if ( !statement.IsColumnNull( "sensor_source_name" ) ) {
            item.sourceName = statement.GetColumnAsString( "sensor_source_name" );
        }
        if ( !statement.IsColumnNull( "sensor_parameters" ) ) {
            item.parameters = ParseParameters( statement.GetColumnAsString( "sensor_parameters" ) );
        }
        item.executedTime =
            int64_t_to_AbsoluteTime( statement.GetColumnAsInt64( "executed_timestamp" ) );
        item.uniqueStringCount = statement.GetColumnAsInt32( "unique_string_count" );
        item.totalStringBytes = statement.GetColumnAsInt32( "total_string_bytes" );
        if ( !statement.IsColumnNull( "error_message" ) ) {
            item.errorMessage = statement.GetColumnAsString( "error_message" );
        }
        item.elapsedTime = statement.GetColumnAsDouble( "real_ms" ) * MILLISECONDS;
        item.userTime = statement.GetColumnAsDouble( "user_ms" ) * MILLISECONDS;
        item.sysTime = statement.GetColumnAsDouble( "sys_ms" ) * MILLISECONDS;
        item.readBytes = statement.GetColumnAsInt64( "read_bytes" );
        item.writeBytes = statement.GetColumnAsInt64( "write_bytes" );
        item.otherBytes = statement.GetColumnAsInt64( "other_bytes" );
        items.push_back( std::move( item ) );
    }
    return items;
}

void SensorDatabase::PruneHistory( std::uint32_t count ) {
    SQLiteStatement( *this,
                     "delete from sensor_history where sequence not in(select sequence from "
                     "sensor_history order by sequence desc limit " +
                         std::to_string( count ) + ")" )
        .Execute();
}

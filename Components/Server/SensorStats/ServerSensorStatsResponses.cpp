// ServerSensorStatsResponses.cpp - the agents' statistics answers merged into the statistics
// rows, and the rows of the completed batch read back.

#include <algorithm>
#include <cmath>

#include "Foundation/Exceptions.h"
#include "Foundation/LogStream.h"
#include "Foundation/ServerDiagnosticData.h"
#include "Foundation/StringUtilities.h"
#include "Network/RecyclablePool.h"
#include "Protobuf/SensorStatsMerge.h"
#include "Server/Database/DatabaseConnectionPool.h"
#include "Server/Database/SQLQueryRetry.h"
#include "Server/SensorStats/SensorStatsSQL.h"
#include "Server/SensorStats/ServerSensorStats.h"
#include "Server/SensorStats/ServerSensorStatsRecords.h"

using SensorStatsSQL::BindWhatHash;
using SensorStatsSQL::Figure;
using SensorStatsSQL::Figures;
using SensorStatsSQL::Statement;

namespace {

// The share of the queue's byte budget a response takes.
std::uint64_t QueuedSize( QueryMessage const& response ) {
    return sizeof( QueryMessage ) + response.SizeOfMessage();
}

// Every figure finite and not negative.
bool IsSound( QueryMessage314::SensorStats const& stats ) {
    for ( double const value : SensorStatsSQL::FigureValues( stats ) ) {
        if ( !std::isfinite( value ) || value < 0 ) {
            return false;
        }
    }
    return true;
}

// Below this no sum or product of the merge can overflow.
constexpr double kSafeMagnitude = 1e60;

bool IsSmall( QueryMessage314::SensorStats const& stats ) {
    for ( double const value : SensorStatsSQL::FigureValues( stats ) ) {
        if ( !( value < kSafeMagnitude ) ) {
            return false;
        }
    }
    return true;
}

}  // namespace

void ServerSensorStats::QueueResponse( QueryMessage const& response ) {
    std::uint64_t const size = QueuedSize( response );
    if ( m_responses->Count() >= MaxQueuedResponses ||
         m_queuedBytes.load() + size > MaxQueuedBytes ) {
        if ( m_droppedResponses.fetch_add( 1 ) == 0 ) {
            KORVEL_LOG( 10, "Sensor stats response queue full; responses are dropped" );
        }
        return;
    }
    m_queuedBytes.fetch_add( size );
    m_responses->Push( Owned<QueryMessage*, DisposeByDeleting>( new QueryMessage( response ) ) );
}

std::uint32_t ServerSensorStats::GetQueuedResponseCount() const {
    return m_responses->Count();
}

void ServerSensorStats::PeriodicProcessResponses() {
    std::vector<std::unique_ptr<QueryMessage>> drained;
    for ( QueryMessage* response : m_responses->Flush() ) {
        drained.emplace_back( response );
        m_queuedBytes.fetch_sub( QueuedSize( *response ) );
    }
    if ( drained.empty() || !HasBaton() ) {
        return;
    }
    try {
        DatabaseConnectionPool::Connection connector = m_pool.GetConection();
        MergeMap merged;
        for ( std::unique_ptr<QueryMessage> const& response : drained ) {
            ProcessResponse( merged, *connector, *response );
        }
        PublishResponses( merged, *connector );
    } catch ( ... ) {
        KORVEL_LOG( 0, "Error processing sensor stats response: " << WhatOfCaughtException() );
    }
}

void ServerSensorStats::ProcessResponse( MergeMap& merged,
                                         SQLConnector& connector,
                                         QueryMessage const& response ) {
    QueryMessage314::Request request;
    QueryMessage314::Response answer;
    try {
        request = response.GetExtensionRequest();
        response.GetExtensionResponse( answer );
    } catch ( ... ) {
        // One agent's broken answer costs only itself, not the run.
        m_rejectedResponses.fetch_add( 1 );
        KORVEL_LOG( 10, "Ignoring sensor stats response: " << WhatOfCaughtException() );
        return;
    }
    if ( !request.has_sensor_stats() || !answer.has_sensor_stats() ) {
        return;
    }
    std::uint32_t const batchId = request.sensor_stats().batch_id();
    auto batch = merged.find( batchId );
    if ( batch == merged.end() ) {
        if ( merged.size() >= m_maxMergeBatches ) {
            m_droppedStatistics.fetch_add( answer.sensor_stats().stats_size() );
            return;
        }
        batch = merged.emplace( batchId, GetExistingStats( batchId, connector ) ).first;
    }
    for ( QueryMessage314::SensorStats const& element : answer.sensor_stats().stats() ) {
        if ( !IsSound( element ) ) {
            m_rejectedStatistics.fetch_add( 1 );
            continue;
        }
        auto const found = batch->second.find( element.what_hash() );
        if ( found == batch->second.end() ) {
            // No row: a sensor the batch does not ask about changes nothing.
            continue;
        }
        MergeEntry& entry = found->second;
        if ( IsSmall( element ) && IsSmall( entry.stats ) ) {
            QueryMessage314::MergeSensorStats( element, entry.stats );
            entry.changed = true;
            continue;
        }
        // Huge figures may overflow: the merge must stay finite, else the element is refused.
        QueryMessage314::SensorStats combined = entry.stats;
        QueryMessage314::MergeSensorStats( element, combined );
        if ( !IsSound( combined ) ) {
            m_rejectedStatistics.fetch_add( 1 );
            continue;
        }
        entry.stats.Swap( &combined );
        entry.changed = true;
    }
}

std::map<std::uint32_t, ServerSensorStats::MergeEntry> ServerSensorStats::GetExistingStats(
    std::uint32_t batchId, SQLConnector& connector ) {
    static KorvelDatabaseQuery const query =
        Statement( "select what_hash, " + SensorStatsSQL::FigureList( "" ) +
                   " from sensor_stats where batch_id = :batch_id" );
    return SQLQueryRetry::Execute<std::map<std::uint32_t, MergeEntry>>(
        connector, [&]( SAConnection& connection ) {
            SQLCommand select( connection, query );
            select.SetParam( "batch_id", batchId );
            select.Execute();
            std::map<std::uint32_t, MergeEntry> rows;
            while ( select.FetchNext() ) {
                std::uint32_t const hash =
                    static_cast<std::uint32_t>( select.Field( "what_hash" ).asLong() );
                QueryMessage314::SensorStats& stats = rows[hash].stats;
                stats.set_what_hash( hash );
                for ( Figure const& figure : Figures() ) {
                    ( stats.*figure.set )( select.Field( figure.name ).asDouble() );
                }
            }
            return rows;
        } );
}

void ServerSensorStats::PublishResponses( MergeMap const& merged, SQLConnector& connector ) {
    static KorvelDatabaseQuery const query = [] {
        std::string assignments;
        for ( Figure const& figure : Figures() ) {
            assignments +=
                std::string( assignments.empty() ? "" : ", " ) + figure.name + " = :" + figure.name;
        }
        return Statement( "update sensor_stats set " + assignments +
                          " where batch_id = :batch_id and what_hash = :what_hash" );
    }();
    bool const any = std::any_of( merged.begin(), merged.end(), []( auto const& batch ) {
        return std::any_of( batch.second.begin(), batch.second.end(),
                            []( auto const& entry ) { return entry.second.changed; } );
    } );
    if ( !any ) {
        return;
    }
    SQLQueryRetry::Execute<void>(
        connector,
        [&]( SAConnection& connection ) {
            SQLCommand update( connection, query );
            for ( auto const& [batchId, entries] : merged ) {
                for ( auto const& [hash, entry] : entries ) {
                    if ( !entry.changed ) {
                        continue;
                    }
                    for ( Figure const& figure : Figures() ) {
                        update.Param( figure.name ).setAsDouble() = ( entry.stats.*figure.get )();
                    }
                    update.SetParam( "batch_id", batchId );
                    BindWhatHash( update, "what_hash", entry.stats.what_hash() );
                    update.Execute();
                }
            }
        },
        SQLQueryRetry::Runs::InTransaction );
}

// ---- Current statistics.

std::vector<ServerSensorStats::CurrentStats> ServerSensorStats::GetCurrentStats() const {
    DatabaseConnectionPool::Connection connector = m_pool.GetConection();
    std::vector<CurrentStats> stats;
    GetCurrentStats( *connector, stats );
    return stats;
}

void ServerSensorStats::GetCurrentStats( SQLConnector& connector,
                                         std::vector<CurrentStats>& stats ) const {
    ReadCurrentStats(
        connector, "", []( SQLCommand& ) {}, stats );
}

void ServerSensorStats::GetCurrentStatsById( SQLConnector& connector,
                                             unsigned sensorId,
                                             std::vector<CurrentStats>& stats ) const {
    ReadCurrentStats(
        connector, " and sensors.id = :sensor_id",
        [sensorId]( SQLCommand& select ) { BindWhatHash( select, "sensor_id", sensorId ); },
        stats );
}

void ServerSensorStats::GetCurrentStatsByName( SQLConnector& connector,
                                               std::string const& name,
                                               std::vector<CurrentStats>& stats ) const {
    ReadCurrentStats(
        connector, " and sensors.name = :sensor_name",
        [&name]( SQLCommand& select ) { select.SetParam( "sensor_name", name ); }, stats );
}

void ServerSensorStats::ReadCurrentStats( SQLConnector& connector,
                                          std::string const& condition,
                                          std::function<void( SQLCommand& )> const& bind,
                                          std::vector<CurrentStats>& stats ) const {
    KorvelDatabaseQuery const query = Statement(
        "select sensor_stats.sensor_id as sensor_id, sensors.name as name, "
        "sensor_stats.what_hash as what_hash, " +
        SensorStatsSQL::FigureList( "sensor_stats." ) +
        " from sensor_stats join sensor_stats_metadata on sensor_stats.batch_id = "
        "sensor_stats_metadata.completed_batch_id join sensors on sensors.id = "
        "sensor_stats.sensor_id and sensors.deleted_flag = 0 where sensor_stats.count > 0" +
        condition );
    std::vector<CurrentStats> const read = SQLQueryRetry::Execute<std::vector<CurrentStats>>(
        connector, [&]( SAConnection& connection ) {
            SQLCommand select( connection, query );
            bind( select );
            select.Execute();
            std::vector<CurrentStats> rows;
            while ( select.FetchNext() ) {
                ReadSensorStats( select, rows.emplace_back() );
            }
            return rows;
        } );
    stats.insert( stats.end(), read.begin(), read.end() );
}

void ServerSensorStats::ReadSensorStats( SQLCommand& command, CurrentStats& stats ) const {
    stats.sensorId = static_cast<std::uint32_t>( command.Field( "sensor_id" ).asULong() );
    stats.sensorName = UnEscapeHTMLString( command.GetString( "name" ) );
    stats.stats.set_what_hash(
        static_cast<std::uint32_t>( command.Field( "what_hash" ).asLong() ) );
    for ( Figure const& figure : Figures() ) {
        ( stats.stats.*figure.set )( command.Field( figure.name ).asDouble() );
    }
}

void ServerSensorStats::GetDiagnostics( ServerDiagnosticData& data ) const {
    data.AddKeyValue( "Queued Responses", static_cast<unsigned long>( m_responses->Count() ) );
    data.AddKeyValue( "Dropped Responses",
                      static_cast<unsigned long>( m_droppedResponses.load() ) );
    data.AddKeyValue( "Rejected Responses",
                      static_cast<unsigned long>( m_rejectedResponses.load() ) );
    data.AddKeyValue( "Rejected Statistics",
                      static_cast<unsigned long>( m_rejectedStatistics.load() ) );
    data.AddKeyValue( "Dropped Statistics",
                      static_cast<unsigned long>( m_droppedStatistics.load() ) );
}

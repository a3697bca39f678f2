// ServerSensorStats.cpp - batches of sensor statistics requests in the database and the signed
// questions made of the active ones.

#include "Server/SensorStats/ServerSensorStats.h"

#include <algorithm>

#include "Client/Questions/HashedString.h"
#include "Cryptosystem/Authentication.h"
#include "Cryptosystem/HashAlgorithms.h"
#include "Cryptosystem/Keys.h"
#include "Foundation/LogStream.h"
#include "Foundation/NumericConversion.h"
#include "Foundation/StringUtilities.h"
#include "Network/RecyclablePool.h"
#include "Runtime/Clock.h"
#include "Server/Database/DatabaseConnectionPool.h"
#include "Server/Database/KorvelDatabaseQuery.h"
#include "Server/Database/SQLCommand.h"
#include "Server/Database/SQLQueryRetry.h"
#include "Server/SensorStats/SensorStatsSQL.h"
#include "Server/SensorStats/ServerSensorStatsRecords.h"
#include "Server/Settings/SettingsCache.h"
#include "Topology/NetworkConfig.h"

using SensorStatsSQL::BindWhatHash;
using SensorStatsSQL::Statement;

namespace {

// Runs a delete of the rows of the batches below the one bound.
void DeleteBelow( SAConnection& connection,
                  KorvelDatabaseQuery const& query,
                  char const* name,
                  std::uint32_t batchId ) {
    SQLCommand command( connection, query );
    command.SetParam( name, batchId );
    command.Execute();
}

}  // namespace

ServerSensorStats::ServerSensorStats( Clock const& clock,
                                      ThreadModel& threadModel,
                                      DatabaseConnectionPool& pool,
                                      PrivateKey const& signingKey,
                                      NetworkConfig const& networkConfig )
    : m_clock( clock ),
      m_pool( pool ),
      m_signingKey( signingKey ),
      m_networkConfig( networkConfig ),
      m_responses( std::make_unique<UnixInterlockedListOfPtrs<QueryMessage>>() ),
      m_registration( threadModel ) {}

ServerSensorStats::~ServerSensorStats() = default;

void ServerSensorStats::PeriodicCreateAndFetchMessages() {
    Settings const settings = ReadSettings();
    // Back to the pool on every way out.
    DatabaseConnectionPool::Connection connector = m_pool.GetConection();
    Potential<Metadata> metadata = ReadDatabaseMetadata( *connector );
    if ( HasBaton() && IsTimeForNewBatch( settings, metadata ) ) {
        metadata = CreateNewBatch( settings, metadata, *connector );
    }
    if ( metadata.Exists() ) {
        UpdateRegistrationState( settings, metadata.Get(), *connector );
    }
}

ServerSensorStats::Settings ServerSensorStats::ReadSettings() const {
    SettingsCache const& cache = GetGlobalSettingsCache();
    TimeDifference const second( 1 );
    auto const seconds = [&]( char const* name, unsigned otherwise ) {
        return cache.GetTimeDifferenceSettingValue( name, otherwise, second );
    };
    Settings settings;
    // 0 would never end the cutting of the sensor list.
    settings.batchSize =
        std::max( 1u, cache.GetUInt32SettingValue( "sensor_stats_batch_size", 100 ) );
    settings.startTimeDistribution =
        seconds( "sensor_stats_start_time_distribution_seconds", 10800 );
    settings.messageLifetime = seconds( "sensor_stats_message_lifetime_seconds", 3600 );
    settings.initialTTL = cache.GetUInt32SettingValue( "question_initial_ttl", 1000 ) & ~1u;
    settings.hopsPerReport = cache.GetUInt32SettingValue( "question_hops_per_report", 100 );
    settings.minHopsPerReport = cache.GetUInt32SettingValue( "question_min_hops_per_report", 10 );
    settings.maxUniqueValues = cache.GetUInt32SettingValue( "question_max_unique_values", 1000 );
    settings.sizeLimit = cache.GetUInt32SettingValue( "question_size_limit", 32000 );
    settings.suppressStaleTime =
        std::max( second, seconds( "question_suppress_stale_seconds", 10 ) );
    settings.checkDiffsTime = std::max( second, seconds( "question_check_diffs_seconds", 10 ) );
    settings.minReportTime = std::max( second, seconds( "question_min_report_seconds", 5 ) );
    settings.wireFlag = false;
    settings.firstHopReport = cache.GetNumericSettingValue( "first_hop_report_flag", 0 ) != 0;
    return settings;
}

bool ServerSensorStats::HasBaton() const {
    return m_networkConfig.clusterBatonHeld.Get();
}

bool ServerSensorStats::IsTimeForNewBatch( Settings const&,
                                           Potential<Metadata> const& metadata ) const {
    return !metadata.Exists() || m_clock.Now() >= metadata.Get().currentBatchEndTime;
}

Potential<ServerSensorStats::Metadata> ServerSensorStats::ReadDatabaseMetadata(
    SQLConnector& connector ) const {
    static KorvelDatabaseQuery const query = Statement(
        "select completed_batch_id, current_batch_id, current_batch_min_message_id, "
        "current_batch_start_time, current_batch_end_time from sensor_stats_metadata" );
    return SQLQueryRetry::Execute<Potential<Metadata>>( connector, []( SAConnection& connection ) {
        SQLCommand select( connection, query );
        select.Execute();
        if ( !select.FetchNext() ) {
            return Potential<Metadata>();
        }
        Metadata metadata;
        metadata.completedBatchId = select.GetNumeric( "completed_batch_id" );
        metadata.currentBatchId = select.GetNumeric( "current_batch_id" );
        metadata.currentBatchMinMessageId = select.GetNumeric( "current_batch_min_message_id" );
        metadata.currentBatchStartTime =
            select.GetAbsoluteTimeOr( "current_batch_start_time", AbsoluteTime( 0 ) );
        metadata.currentBatchEndTime =
            select.GetAbsoluteTimeOr( "current_batch_end_time", AbsoluteTime( 0 ) );
        return Potential<Metadata>( metadata );
    } );
}

ServerSensorStats::Metadata ServerSensorStats::CreateNewBatch( Settings const& settings,
                                                               Potential<Metadata> const& metadata,
                                                               SQLConnector& connector ) {
    return SQLQueryRetry::Execute<Metadata>(
        connector,
        [&]( SAConnection& connection ) {
            std::vector<SensorId> const sensors = GetAllSensorIds( connection );
            std::vector<QueryMessage314::SensorStatsRequest> const requests =
                CreateMessages( sensors, settings );
            Metadata next;
            if ( metadata.Exists() ) {
                next.completedBatchId = metadata.Get().currentBatchId;
                next.currentBatchId = metadata.Get().currentBatchId + 1;
            }
            next.currentBatchMinMessageId = GetNextMinMessageId( connection );
            next.currentBatchStartTime = m_clock.Now();
            next.currentBatchEndTime = next.currentBatchStartTime + settings.startTimeDistribution +
                                       settings.messageLifetime;
            InsertNewMessages( connection, next, settings, requests );
            InsertEmptyStats( connection, next, sensors );
            PublishMetadata( connection, next );
            DeleteOldMessages( connection, next );
            DeleteOldStats( connection, next );
            return next;
        },
        SQLQueryRetry::Runs::InTransaction );
}

std::vector<ServerSensorStats::SensorId> ServerSensorStats::GetAllSensorIds(
    SAConnection& connection ) const {
    static KorvelDatabaseQuery const query =
        Statement( "select id, name from sensors where deleted_flag = 0 order by id asc" );
    SQLCommand select( connection, query );
    select.Execute();
    std::vector<SensorId> sensors;
    std::set<std::uint32_t> hashes;
    while ( select.FetchNext() ) {
        SensorId const sensor{
            HashedString::Hash( UnEscapeHTMLString( select.GetString( "name" ) ) ),
            select.GetNumeric( "id" ) };
        if ( !hashes.insert( sensor.whatHash ).second ) {
            KORVEL_LOG( 10, "Sensor stats: sensor " << sensor.id << " shares what hash "
                                                    << sensor.whatHash
                                                    << " with a sensor of a lower id; skipped" );
            continue;
        }
        sensors.push_back( sensor );
    }
    return sensors;
}

std::vector<QueryMessage314::SensorStatsRequest> ServerSensorStats::CreateMessages(
    std::vector<SensorId> const& sensors, Settings const& settings ) {
    std::size_t const step = std::max( 1u, settings.batchSize );
    std::vector<QueryMessage314::SensorStatsRequest> requests;
    for ( std::size_t first = 0; first < sensors.size(); first += step ) {
        QueryMessage314::SensorStatsRequest& request = requests.emplace_back();
        std::size_t const end = std::min( sensors.size(), first + step );
        for ( std::size_t i = first; i < end; ++i ) {
            request.add_what_hashes( sensors[i].whatHash );
        }
    }
    return requests;
}

std::uint32_t ServerSensorStats::GetNextMinMessageId( SAConnection& connection ) const {
    static KorvelDatabaseQuery const query =
        Statement( "select 1 + max(id) as id from sensor_stats_messages" );
    SQLCommand select( connection, query );
    select.Execute();
    return select.FetchNext() ? select.GetNumericOr( "id", 0 ) : 0;
}

void ServerSensorStats::InsertNewMessages(
    SAConnection& connection,
    Metadata const& metadata,
    Settings const& settings,
    std::vector<QueryMessage314::SensorStatsRequest> const& requests ) {
    if ( requests.empty() ) {
        return;
    }
    static KorvelDatabaseQuery const query = Statement(
        "insert into sensor_stats_messages ( batch_id, start_time, end_time, message ) values "
        "( :batch_id, :start_time, :end_time, :message )" );
    SQLCommand insert( connection, query );
    TimeDifference const step = settings.startTimeDistribution / double( requests.size() );
    for ( std::size_t k = 0; k < requests.size(); ++k ) {
        std::string bytes;
        if ( !requests[k].SerializeToString( &bytes ) ) {
            throw FailedToSerializeStatsMessage();
        }
        AbsoluteTime const start = metadata.currentBatchStartTime + step * double( k );
        insert.SetParam( "batch_id", metadata.currentBatchId );
        insert.SetParam( "start_time", start );
        insert.SetParam( "end_time", start + settings.messageLifetime );
        insert.Param( "message" ).setAsBytes() = bytes;
        insert.Execute();
    }
}

void ServerSensorStats::InsertEmptyStats( SAConnection& connection,
                                          Metadata const& metadata,
                                          std::vector<SensorId> const& sensors ) {
    static KorvelDatabaseQuery const query = Statement(
        "insert into sensor_stats ( batch_id, what_hash, sensor_id, " +
        SensorStatsSQL::FigureList( "" ) +
        " ) values ( :batch_id, :what_hash, :sensor_id, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
        "0 )" );
    SQLCommand insert( connection, query );
    for ( SensorId const& sensor : sensors ) {
        insert.SetParam( "batch_id", metadata.currentBatchId );
        BindWhatHash( insert, "what_hash", sensor.whatHash );
        BindWhatHash( insert, "sensor_id", sensor.id );
        insert.Execute();
    }
}

void ServerSensorStats::PublishMetadata( SAConnection& connection, Metadata const& metadata ) {
    static KorvelDatabaseQuery const remove = Statement( "delete from sensor_stats_metadata" );
    static KorvelDatabaseQuery const insert = Statement(
        "insert into sensor_stats_metadata ( completed_batch_id, current_batch_id, "
        "current_batch_min_message_id, current_batch_start_time, current_batch_end_time ) values "
        "( :completed_batch_id, :current_batch_id, :current_batch_min_message_id, "
        ":current_batch_start_time, :current_batch_end_time )" );
    SQLCommand( connection, remove ).Execute();
    SQLCommand command( connection, insert );
    command.SetParam( "completed_batch_id", metadata.completedBatchId );
    command.SetParam( "current_batch_id", metadata.currentBatchId );
    command.SetParam( "current_batch_min_message_id", metadata.currentBatchMinMessageId );
    command.SetParam( "current_batch_start_time", metadata.currentBatchStartTime );
    command.SetParam( "current_batch_end_time", metadata.currentBatchEndTime );
    command.Execute();
}

void ServerSensorStats::DeleteOldMessages( SAConnection& connection, Metadata const& metadata ) {
    static KorvelDatabaseQuery const query =
        Statement( "delete from sensor_stats_messages where batch_id < :current_batch_id" );
    DeleteBelow( connection, query, "current_batch_id", metadata.currentBatchId );
}

void ServerSensorStats::DeleteOldStats( SAConnection& connection, Metadata const& metadata ) {
    static KorvelDatabaseQuery const query =
        Statement( "delete from sensor_stats where batch_id < :completed_batch_id" );
    DeleteBelow( connection, query, "completed_batch_id", metadata.completedBatchId );
}

std::vector<ServerSensorStats::MessageWithExpiration> ServerSensorStats::GetActiveMessages(
    Metadata const& metadata, SQLConnector& connector ) const {
    static KorvelDatabaseQuery const query = Statement(
        "select id, end_time, message from sensor_stats_messages where batch_id = "
        ":current_batch_id and start_time <= :now and :now < end_time" );
    AbsoluteTime const now = m_clock.Now();
    return SQLQueryRetry::Execute<std::vector<MessageWithExpiration>>(
        connector, [&]( SAConnection& connection ) {
            SQLCommand select( connection, query );
            select.SetParam( "current_batch_id", metadata.currentBatchId );
            select.SetParam( "now", now );
            select.Execute();
            std::vector<MessageWithExpiration> messages;
            while ( select.FetchNext() ) {
                std::string const bytes = select.Field( "message" ).asBytes();
                MessageWithExpiration& message = messages.emplace_back();
                if ( !message.request.ParseFromArray( bytes.data(),
                                                      Narrow<int>( bytes.size() ) ) ) {
                    throw FailedToParseStatsMessage();
                }
                message.request.set_message_id( select.GetNumeric( "id" ) );
                message.request.set_batch_id( metadata.currentBatchId );
                message.endTime = select.GetAbsoluteTimeOr( "end_time", AbsoluteTime( 0 ) );
            }
            return messages;
        } );
}

ServerSensorStatsMessage ServerSensorStats::CreateQueryMessage(
    Settings const& settings,
    MessageWithExpiration const& message,
    AuthenticationCreator& signer ) const {
    std::uint32_t const ttl = settings.initialTTL + ( settings.firstHopReport ? 1 : 0 );
    QueryMessage question(
        ttl, settings.initialTTL, 0, 0, 0, message.endTime, QueryMessage::FilterGroup(),
        QueryMessage::FilterGroup(), false, settings.hopsPerReport, settings.minHopsPerReport,
        settings.maxUniqueValues, 0, 0, 0, 0, settings.sizeLimit, settings.suppressStaleTime,
        settings.checkDiffsTime, settings.minReportTime, {}, {}, {}, {}, false, false );
    QueryMessage314::Request request;
    *request.mutable_sensor_stats() = message.request;
    question.SetExtensionRequest( request );
    question.AddQuestionSignature( signer );
    return { message.request.message_id(), std::move( question ) };
}

void ServerSensorStats::UpdateRegistrationState( Settings const& settings,
                                                 Metadata const& metadata,
                                                 SQLConnector& connector ) {
    std::vector<MessageWithExpiration> const active = GetActiveMessages( metadata, connector );
    std::set<unsigned> activeIds;
    for ( MessageWithExpiration const& message : active ) {
        activeIds.insert( message.request.message_id() );
    }
    // Built and signed once for as long as a message stays active.
    std::vector<ServerSensorStatsMessage> messages = m_registration.GetMessages( activeIds );
    std::set<unsigned> kept;
    for ( ServerSensorStatsMessage const& message : messages ) {
        kept.insert( message.id );
    }
    Owned<AuthenticationCreator*, DisposeByDeleting> signer;
    for ( MessageWithExpiration const& message : active ) {
        if ( kept.count( message.request.message_id() ) != 0 ) {
            continue;
        }
        if ( signer.Get() == nullptr ) {
            signer = Owned<AuthenticationCreator*, DisposeByDeleting>(
                m_signingKey.NewSigner( GetProtocol314Hash() ) );
        }
        messages.push_back( CreateQueryMessage( settings, message, *signer ) );
    }
    m_registration.Replace( messages );
}

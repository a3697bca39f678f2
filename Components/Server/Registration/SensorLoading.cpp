// SensorLoading.cpp - the sensor loader: regular and temporary sensors with their parameters,
// signed and verified as the settings ask, then handed to their publication.

#include <map>
#include <utility>
#include <vector>

#include "Client/Questions/HashedString.h"
#include "Client/Questions/QuestionServices.h"
#include "Cryptosystem/Authentication.h"
#include "Cryptosystem/Keys.h"
#include "Foundation/Exceptions.h"
#include "Foundation/LogStream.h"
#include "Foundation/StringUtilities.h"
#include "Logging/StatusRecorder.h"
#include "Runtime/ReadWriteLock.h"
#include "Runtime/StopInterface.h"
#include "SQLAccess/SACommand.h"
#include "Server/Database/DatabaseConnectionPool.h"
#include "Server/Database/KorvelDatabaseQuery.h"
#include "Server/Database/SQLControlMessagePusher.h"
#include "Server/Registration/SQLNetConfig.h"
#include "Server/Settings/SettingsCache.h"

namespace {

// The regular sensors with their latest signature token.
KorvelDatabaseQuery const& SensorsQuery() {
    static KorvelDatabaseQuery const query = KorvelDatabaseQuery()
        .Postgres(
            "select id, name, query, type, result_type, seconds, seconds_never_flag, qseconds, "
            "event_flag, ignore_case_flag, weight,  keep_duplicates_flag, ( select s.token from "
            "signatures s, sensors_signatures ss where s.id = ss.signature_id and sensors.id = "
            "ss.sensor_id order by s.id desc limit 1 ) as token from sensors where deleted_flag = 0" )
        .SQLServer(
            "select id, name, query, type, result_type, seconds, seconds_never_flag, qseconds, "
            "event_flag, ignore_case_flag, weight, keep_duplicates_flag, ( select top 1 s.token "
            "from signatures s, sensors_signatures ss where s.id = ss.signature_id and "
            "sensors.id = ss.sensor_id order by s.id desc ) as token from sensors where "
            "deleted_flag = 0" );
    return query;
}

// The temporary sensors that active content refers to; the first form takes only the actions
// still active, the second every action.
KorvelDatabaseQuery const& TempSensorsQuery( bool onlyActiveActions ) {
    static KorvelDatabaseQuery const active = KorvelDatabaseQuery()
        .Postgres(
            " select case when ts.type = 6 and ts.display_name like 'Linux:%' then "
            "ts.display_name else ( 'tempsensor_' || ts.id::varchar ) end as name, \n"
            "    ts.query, ts.type, ts.result_type, ts.seconds, ts.qseconds, ts.ignore_case_flag, "
            "s.keep_duplicates_flag, ts.source_id, ts.id \n"
            "  from temp_sensors ts inner join sensors s on ts.source_id = s.id \n"
            "   where s.deleted_flag = 0 and ts.id in \n"
            "    ( select qts.temp_sensor_id from questions_temp_sensors qts \n"
            "    where qts.question_id >= ( select min(min_id) from min_active_question ) \n"
            "      union \n"
            "      select ats.temp_sensor_id from actions_temp_sensors ats \n"
            "    where ats.action_id >= ( select min(min_id) from min_active_action ) \n"
            "      union \n"
            "      select sqts.temp_sensor_id from saved_questions_temp_sensors sqts inner join "
            "saved_questions sq on sqts.saved_question_id = sq.id where sq.deleted_flag = 0 \n"
            "      union \n"
            "      select gts.temp_sensor_id from groups_temp_sensors gts, groups g where g.id = "
            "gts.group_id and g.name <> '' and g.deleted_flag = 0 and gts.deleted_flag = 0 ) \n" )
        .SQLServer(
            " select name = case when ts.type = 6 and ts.display_name like 'Linux:%' then "
            "ts.display_name else ( 'tempsensor_' + convert( nvarchar(100), ts.id ) ) end,      "
            "   ts.query, ts.type, ts.result_type, ts.seconds, ts.qseconds, ts.ignore_case_flag, "
            "s.keep_duplicates_flag, ts.source_id, ts.id   from temp_sensors ts inner join "
            "sensors s on ts.source_id = s.id    where s.deleted_flag = 0 and ts.id in     ( "
            "select qts.temp_sensor_id from questions_temp_sensors qts         where "
            "qts.question_id >= ( select min(min_id) from min_active_question )       union    "
            "   select ats.temp_sensor_id from actions_temp_sensors ats         where "
            "ats.action_id >= ( select min(min_id) from min_active_action )       union       "
            "select sqts.temp_sensor_id from saved_questions_temp_sensors sqts inner join "
            "saved_questions sq on sqts.saved_question_id = sq.id where sq.deleted_flag = 0     "
            "  union       select gts.temp_sensor_id from groups_temp_sensors gts, groups g "
            "where g.id = gts.group_id and g.name <> '' and g.deleted_flag = 0 and "
            "gts.deleted_flag = 0      ) " );
    static KorvelDatabaseQuery const all = KorvelDatabaseQuery()
        .Postgres(
            " select case when ts.type = 6 and ts.display_name like 'Linux:%' then "
            "ts.display_name else ( 'tempsensor_' || ts.id::varchar ) end as name, \n"
            "    ts.query, ts.type, ts.result_type, ts.seconds, ts.qseconds, ts.ignore_case_flag, "
            "s.keep_duplicates_flag, ts.source_id, ts.id \n"
            "  from temp_sensors ts inner join sensors s on ts.source_id = s.id \n"
            "   where s.deleted_flag = 0 and ts.id in \n"
            "    ( select qts.temp_sensor_id from questions_temp_sensors qts \n"
            "    where qts.question_id >= ( select min(min_id) from min_active_question ) \n"
            "      union \n"
            "      select ats.temp_sensor_id from actions_temp_sensors ats \n"
            "      union \n"
            "      select sqts.temp_sensor_id from saved_questions_temp_sensors sqts inner join "
            "saved_questions sq on sqts.saved_question_id = sq.id where sq.deleted_flag = 0 \n"
            "      union \n"
            "      select gts.temp_sensor_id from groups_temp_sensors gts, groups g where g.id = "
            "gts.group_id and g.name <> '' and g.deleted_flag = 0 and gts.deleted_flag = 0 ) \n" )
        .SQLServer(
            " select name = case when ts.type = 6 and ts.display_name like 'Linux:%' then "
            "ts.display_name else ( 'tempsensor_' + convert( nvarchar(100), ts.id ) ) end,      "
            "   ts.query, ts.type, ts.result_type, ts.seconds, ts.qseconds, ts.ignore_case_flag, "
            "s.keep_duplicates_flag, ts.source_id, ts.id   from temp_sensors ts inner join "
            "sensors s on ts.source_id = s.id    where s.deleted_flag = 0 and ts.id in     ( "
            "select qts.temp_sensor_id from questions_temp_sensors qts         where "
            "qts.question_id >= ( select min(min_id) from min_active_question )       union    "
            "   select ats.temp_sensor_id from actions_temp_sensors ats       union       select "
            "sqts.temp_sensor_id from saved_questions_temp_sensors sqts inner join "
            "saved_questions sq on sqts.saved_question_id = sq.id where sq.deleted_flag = 0     "
            "  union       select gts.temp_sensor_id from groups_temp_sensors gts, groups g "
            "where g.id = gts.group_id and g.name <> '' and g.deleted_flag = 0 and "
            "gts.deleted_flag = 0      ) " );
    return onlyActiveActions ? active : all;
}

KorvelDatabaseQuery const& ParameterValuesQuery() {
    static KorvelDatabaseQuery const query = KorvelDatabaseQuery().All(
        "select tempsensor_id, name, value from tempsensor_parameter_values ", 0 );
    return query;
}

KorvelDatabaseQuery const& InsertSignatureQuery() {
    static KorvelDatabaseQuery const query =
        KorvelDatabaseQuery().Procedure( "insert_sensor_signature", ":sensor_id, :token" );
    return query;
}

KorvelDatabaseQuery const& SensorSequencesQuery() {
    static KorvelDatabaseQuery const query = KorvelDatabaseQuery().All(
        "SELECT ( SELECT max( sequence ) FROM sensors ) as sensors_sequence, ( SELECT max( "
        "sequence ) FROM temp_sensors ) as temp_sensors_sequence, ( SELECT max( sequence ) FROM "
        "questions_temp_sensors ) as questions_temp_sensors_sequence",
        0 );
    return query;
}

// The settings of one load, read once at its start.
struct SensorLoadSettings {
    unsigned interval = 10;
    unsigned ttl = 1000;
    unsigned historySize = 100;
    unsigned maxDiffTries = 1;
    unsigned connectionLimit = 0;
    unsigned bytesPerSecondLimit = 5242880;
    unsigned subHashLimit = 16384;
    unsigned diffSizeLimit = 500;
    unsigned useOldTempSensors = 0;
    bool onlyActiveActionTempSensors = false;
    bool forceTempSensorPeriodToZero = false;
};

SensorLoadSettings ReadSensorLoadSettings( unsigned connectionCapacity ) {
    SettingsCache const& cache = GetGlobalSettingsCache();
    SensorLoadSettings settings;
    settings.interval = cache.GetUInt32SettingValue( "load_sensors_interval", 10 );
    settings.ttl = cache.GetUInt32SettingValue( "sensor_ttl", 1000 );
    settings.historySize = cache.GetUInt32SettingValue( "sensor_diff_history", 100 );
    settings.maxDiffTries = cache.GetUInt32SettingValue( "sensor_max_diff_tries", 1 );
    settings.connectionLimit =
        cache.GetUInt32SettingValue( "sensor_connection_limit", connectionCapacity / 4 );
    unsigned const bound = unsigned( 3ull * connectionCapacity / 4 );
    if ( settings.connectionLimit > bound ) {
        settings.connectionLimit = bound;
    }
    settings.bytesPerSecondLimit =
        cache.GetUInt32SettingValue( "sensor_bytes_per_second_limit", 5242880 );
    settings.subHashLimit = cache.GetUInt32SettingValue( "sensor_sub_hash_limit", 16384 );
    settings.diffSizeLimit = cache.GetUInt32SettingValue( "sensor_diff_size_limit", 500 );
    settings.useOldTempSensors =
        cache.GetUInt32SettingValue( "use_old_temp_sensors", 0 ) != 0 ? 1 : 0;
    settings.onlyActiveActionTempSensors =
        cache.GetNumericSettingValue( "only_active_action_temp_sensors", 0 ) != 0;
    settings.forceTempSensorPeriodToZero =
        cache.GetNumericSettingValue( "force_temp_sensor_period_to_zero", 0 ) != 0;
    return settings;
}

// What one load reads from the database.
struct LoadedSensors {
    std::map<unsigned, SensorEvaluationData> definitions;
    std::map<unsigned, TimeDifference> maxAges;
    // Ids of regular and of temporary sensors to their name hashes.
    std::map<unsigned, unsigned> sensorIds;
    std::map<unsigned, unsigned> tempSensorIds;
};

// Names lose their HTML escapes; a query does too and is trimmed, unless it is of type 3, which
// is kept exactly as stored.
void CleanNameAndQuery( std::string& name, std::string& query, unsigned type ) {
    RemoveHTMLEscapes( name );
    if ( type != 3 ) {
        RemoveHTMLEscapes( query );
        query = TrimWhiteSpace( query );
    }
}

std::uint32_t Column32( SACommand& command, char const* name ) {
    return static_cast<std::uint32_t>( command.Field( name ).asULong() );
}

// False when a stop was requested.
bool ReadRegularSensors( SAConnection& connection, LoadedSensors& loaded, StopInterface& stop ) {
    SACommand command( &connection, SensorsQuery().Get( connection ) );
    command.Execute();
    while ( command.FetchNext() ) {
        if ( stop.IsStopped() ) {
            return false;
        }
        std::string name = command.Field( "name" ).asString();
        if ( name.empty() ) {
            KORVEL_LOG( 0, "Error in sensor data: empty name column" );
            continue;
        }
        std::string query = command.Field( "query" ).asString();
        if ( query.empty() ) {
            KORVEL_LOG( 0, "Error in sensor data: empty query column" );
            continue;
        }
        std::uint32_t const type = Column32( command, "type" );
        std::uint32_t const resultType = Column32( command, "result_type" );
        std::uint32_t const seconds = Column32( command, "seconds" );
        bool const never = command.Field( "seconds_never_flag" ).asBool();
        CleanNameAndQuery( name, query, type );
        SensorEvaluationData sensor(
            name, query, command.Field( "event_flag" ).asBool(),
            command.Field( "ignore_case_flag" ).asBool(), false,
            command.Field( "keep_duplicates_flag" ).asBool(),
            TimeDifference( never ? 0.0 : double( seconds ) ), type, resultType,
            command.Field( "weight" ).asDouble(), 0, 0 );
        sensor.token = command.Field( "token" ).asString();
        sensor.SetContentHash();
        unsigned const hash = sensor.what_hash;
        loaded.maxAges[hash] = TimeDifference( double( Column32( command, "qseconds" ) ) );
        loaded.definitions[hash] = std::move( sensor );
        loaded.sensorIds[Column32( command, "id" )] = hash;
    }
    return true;
}

bool ReadTempSensors( SAConnection& connection,
                      SensorLoadSettings const& settings,
                      LoadedSensors& loaded,
                      StopInterface& stop ) {
    SACommand command( &connection, TempSensorsQuery( settings.onlyActiveActionTempSensors )
                                        .Get( connection ) );
    command.Execute();
    while ( command.FetchNext() ) {
        if ( stop.IsStopped() ) {
            return false;
        }
        std::string name = command.Field( "name" ).asString();
        std::string query = command.Field( "query" ).asString();
        std::uint32_t const type = Column32( command, "type" );
        std::uint32_t const resultType = Column32( command, "result_type" );
        std::uint32_t const seconds = Column32( command, "seconds" );
        CleanNameAndQuery( name, query, type );
        SensorEvaluationData sensor(
            name, query, false, command.Field( "ignore_case_flag" ).asBool(), false,
            command.Field( "keep_duplicates_flag" ).asBool(),
            TimeDifference( settings.forceTempSensorPeriodToZero ? 0.0 : double( seconds ) ),
            type, resultType, 0, 0, 0 );
        sensor.source_id = Column32( command, "source_id" );
        if ( settings.useOldTempSensors == 0 ) {
            auto const source = loaded.sensorIds.find( sensor.source_id );
            if ( source != loaded.sensorIds.end() ) {
                sensor.source_what_hash = source->second;
                sensor.weight = double( source->second );
            }
        }
        sensor.SetContentHash();
        unsigned const hash = sensor.what_hash;
        loaded.maxAges[hash] = TimeDifference( double( Column32( command, "qseconds" ) ) );
        loaded.definitions[hash] = std::move( sensor );
        loaded.tempSensorIds[Column32( command, "id" )] = hash;
    }
    return true;
}

bool ReadParameterValues( SAConnection& connection, LoadedSensors& loaded, StopInterface& stop ) {
    SACommand command( &connection, ParameterValuesQuery().Get( connection ) );
    command.Execute();
    while ( command.FetchNext() ) {
        if ( stop.IsStopped() ) {
            return false;
        }
        auto const id = loaded.tempSensorIds.find( Column32( command, "tempsensor_id" ) );
        if ( id == loaded.tempSensorIds.end() ) {
            continue;
        }
        auto const sensor = loaded.definitions.find( id->second );
        if ( sensor == loaded.definitions.end() ) {
            continue;
        }
        sensor->second.parameters.push_back(
            SensorParameterValue{ command.Field( "name" ).asString(),
                                  command.Field( "value" ).asString() } );
    }
    return true;
}

// Steps 4 to 7 of a load on one connector; false when a stop was requested.
bool ReadSensorTables( DatabaseConnectionPool& pool,
                       SensorLoadSettings const& settings,
                       LoadedSensors& loaded,
                       StopInterface& stop ) {
    try {
        DatabaseConnectionPool::Connection connector = pool.GetConection();
        MutexLock const lock = LockMutex( connector->GetMutex() );
        if ( !connector->IsConnected( lock ) ) {
            connector->Reconnect( lock );
        }
        SAConnection& connection = connector->GetConnection( lock );
        return ReadRegularSensors( connection, loaded, stop ) &&
               ReadTempSensors( connection, settings, loaded, stop ) &&
               ReadParameterValues( connection, loaded, stop );
    } catch ( ... ) {
        KORVEL_LOG( 0, "Error querying for sensor data: " << WhatOfCaughtException() );
        throw;
    }
}

// Signs the regular sensors that carry no token yet, in ascending id order; the pairs of sensor
// id and token to store. Nothing when a stop was requested.
bool SignUnsignedSensors( SQLControlMessagePusher& pusher,
                          LoadedSensors& loaded,
                          std::vector<std::pair<unsigned, std::string>>& signatures,
                          StopInterface& stop ) {
    Owned<AuthenticationCreator*, DisposeByDeleting> const signer = pusher.MakeContentSigner();
    for ( auto const& [id, hash] : loaded.sensorIds ) {
        if ( stop.IsStopped() ) {
            return false;
        }
        auto const found = loaded.definitions.find( hash );
        if ( found == loaded.definitions.end() ) {
            continue;
        }
        SensorEvaluationData& sensor = found->second;
        if ( !sensor.token.empty() || sensor.source_id != 0 ) {
            continue;
        }
        sensor.token = MakeTokenString( sensor.GetSignatureString(), *signer );
        signatures.emplace_back( id, sensor.token );
    }
    return true;
}

// One procedure call per pair; those executed before a failure or a stop stay stored.
bool StoreSignatures( DatabaseConnectionPool& pool,
                      std::vector<std::pair<unsigned, std::string>> const& signatures,
                      StopInterface& stop ) {
    try {
        return StoreSignatureTokens( pool, InsertSignatureQuery(), "sensor_id", signatures, stop );
    } catch ( ... ) {
        KORVEL_LOG( 0, "SQLNetConfig: error writing sensor signature to database: "
                           << WhatOfCaughtException() );
        throw;
    }
}

// The source a temporary sensor is verified against: its source sensor, or for a "Linux:"
// sensor of type 6 made from a sensor of another type, the "Linux:" sensor of that name.
SensorEvaluationData* FindVerificationSource( SensorEvaluationData const& sensor,
                                              LoadedSensors& loaded ) {
    auto const id = loaded.sensorIds.find( sensor.source_id );
    auto source = id == loaded.sensorIds.end() ? loaded.definitions.end()
                                               : loaded.definitions.find( id->second );
    if ( source == loaded.definitions.end() ) {
        KORVEL_LOG( 10, "Failed to verify parametrized sensor, no source sensor found." );
        return nullptr;
    }
    if ( sensor.type == 6 && sensor.name.starts_with( "Linux:" ) && source->second.type != 6 ) {
        source = loaded.definitions.find(
            HashedString::HashWithCaseFlag( "Linux:" + source->second.name, false ) );
        if ( source == loaded.definitions.end() ) {
            KORVEL_LOG( 10, "Failed to verify parametrized sensor, no Linux source sensor found." );
            return nullptr;
        }
    }
    return &source->second;
}

// The sensors whose signatures verify under one of the keys, built-in sensors without a check
// (the agent's own list, which the polling sensor group answers from too). Nothing when a stop
// was requested.
bool VerifySensors( std::vector<PublicKey const*> const& keys,
                    LoadedSensors& loaded,
                    std::map<unsigned, SensorEvaluationData>& verified,
                    StopInterface& stop ) {
    try {
        for ( auto& [hash, sensor] : loaded.definitions ) {
            if ( stop.IsStopped() ) {
                return false;
            }
            bool keep = false;
            if ( sensor.source_id != 0 ) {
                SensorEvaluationData* const source = FindVerificationSource( sensor, loaded );
                if ( source == nullptr ) {
                    continue;
                }
                keep = sensor.VerifySignature( keys, *source );
                if ( !keep ) {
                    KORVEL_LOG( 10, "Failed to verify parametrized sensor." );
                }
            } else if ( IsBuiltInSensorHash( hash ) ) {
                keep = true;
            } else {
                keep = sensor.VerifySignature( keys );
                if ( !keep ) {
                    KORVEL_LOG( 10, "Failed to verify sensor: sigstring: "
                                        << sensor.GetSignatureString() );
                }
            }
            if ( keep ) {
                verified.emplace( hash, sensor );
            }
        }
        return true;
    } catch ( ... ) {
        KORVEL_LOG( 0, "Exception thrown when verifying sensors. " << WhatOfCaughtException() );
        throw;
    }
}

}  // namespace

void SQLNetConfig::DoLoadSensors( StopInterface& stop ) {
    if ( stop.IsStopped() ) {
        return;
    }
    m_sensorStatus->NewRecord();
    m_sensorStatus->AddMessage( "Loading Sensors." );
    SensorLoadSettings const settings = ReadSensorLoadSettings( m_connectionCapacity );

    LoadedSensors loaded;
    if ( !ReadSensorTables( m_pool, settings, loaded, stop ) ) {
        return;
    }
    m_sensorStatus->AddProperty( "Sensors Loaded",
                                 static_cast<unsigned long>( loaded.definitions.size() ) );
    if ( stop.IsStopped() ) {
        return;
    }

    bool signContent = false;
    bool signedContentRequired = false;
    std::vector<Owned<PublicKey*, DisposeByDeleting>> keys;
    {
        ReadLock const lock = LockForReading( *m_contentLock );
        signContent = m_signContent;
        signedContentRequired = m_signedContentRequired;
        if ( signedContentRequired ) {
            for ( auto const& key : m_contentKeys ) {
                keys.emplace_back( key->NewClone() );
            }
        }
    }
    if ( stop.IsStopped() ) {
        return;
    }

    std::vector<std::pair<unsigned, std::string>> signatures;
    if ( signContent ) {
        m_sensorStatus->AddMessage( "Signing sensors." );
        if ( !SignUnsignedSensors( m_pusher, loaded, signatures, stop ) ) {
            return;
        }
    }
    if ( stop.IsStopped() ) {
        return;
    }
    if ( !signatures.empty() ) {
        m_sensorStatus->AddMessage( "Writing sensor signatures to the database: " +
                                    std::to_string( signatures.size() ) );
        if ( !StoreSignatures( m_pool, signatures, stop ) ) {
            return;
        }
    }

    SensorDefinitionMap definitions;
    if ( signedContentRequired ) {
        m_sensorStatus->AddMessage( "Verifying sensor signatures." );
        std::vector<PublicKey const*> keyList;
        for ( auto const& key : keys ) {
            keyList.push_back( key.Get() );
        }
        if ( !VerifySensors( keyList, loaded, definitions, stop ) ) {
            return;
        }
        keys.clear();
        m_sensorStatus->AddProperty( "Verified Sensors",
                                     static_cast<unsigned long>( definitions.size() ) );
    } else {
        definitions.swap( loaded.definitions );
    }
    if ( stop.IsStopped() ) {
        return;
    }

    unsigned const previousMode = m_useOldTempSensors.Get();
    m_loadSensorsInterval = settings.interval;
    m_sensorMaxDiffTries = settings.maxDiffTries;
    m_sensorConnectionLimit = settings.connectionLimit;
    m_sensorBytesPerSecondLimit = settings.bytesPerSecondLimit;
    m_sensorSubHashLimit = settings.subHashLimit;
    m_sensorDiffSizeLimit = settings.diffSizeLimit;
    m_useOldTempSensors = settings.useOldTempSensors;
    m_sensorTtl = settings.ttl;

    PublishSensors( definitions, loaded.maxAges, previousMode, settings.useOldTempSensors,
                    settings.historySize, stop );
}

bool SQLNetConfig::GetSensorsDirtyFlag( SAConnection& connection ) {
    SACommand command( &connection, SensorSequencesQuery().Get( connection ) );
    command.Execute();
    if ( !command.FetchNext() ) {
        return false;
    }
    SQLTimestamp const sensors( command.Field( "sensors_sequence" ) );
    SQLTimestamp const tempSensors( command.Field( "temp_sensors_sequence" ) );
    SQLTimestamp const questionsTempSensors( command.Field( "questions_temp_sensors_sequence" ) );
    if ( m_sensorsSequence < sensors || m_tempSensorsSequence < tempSensors ||
         m_questionsTempSensorsSequence < questionsTempSensors ) {
        m_sensorsSequence = sensors;
        m_tempSensorsSequence = tempSensors;
        m_questionsTempSensorsSequence = questionsTempSensors;
        return true;
    }
    return false;
}

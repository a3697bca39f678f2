// StringRefresh.cpp - the answer string store's refresh from the database and global settings,
// the caps it hands every cache, and the periodic flush and swap of the caches.

#include <limits>
#include <ostream>

#include "Client/Questions/HashedString.h"
#include "Foundation/Exceptions.h"
#include "Foundation/LogStream.h"
#include "Foundation/StringUtilities.h"
#include "Logging/MemoryStatistics.h"
#include "Logging/StatusRecorder.h"
#include "Runtime/Clock.h"
#include "Runtime/StopInterface.h"
#include "SQLAccess/SACommand.h"
#include "SQLAccess/SAConnection.h"
#include "SQLAccess/SAException.h"
#include "Server/Database/DatabaseConnectionPool.h"
#include "Server/Database/KorvelDatabaseQuery.h"
#include "Server/Database/SQLConnector.h"
#include "Server/Settings/SettingsCache.h"
#include "Server/Strings/SQLStringHashes.h"

namespace {

using OperatorType = QueryMessage::FilterOperation::OperatorType;

std::uint32_t Saturated( std::uint64_t value ) {
    return value > std::numeric_limits<std::uint32_t>::max()
               ? std::numeric_limits<std::uint32_t>::max()
               : static_cast<std::uint32_t>( value );
}

void NewRecord( StatusRecorder* recorder ) {
    if ( recorder != nullptr ) {
        recorder->NewRecord();
    }
}

void AddMessage( StatusRecorder* recorder, std::string const& message ) {
    if ( recorder != nullptr ) {
        recorder->AddMessage( message );
    }
}

void UpdateMessage( StatusRecorder* recorder, std::string const& message ) {
    if ( recorder != nullptr ) {
        recorder->UpdateMessage( message );
    }
}

void AddProperty( StatusRecorder* recorder, std::string const& key, unsigned long value ) {
    if ( recorder != nullptr ) {
        recorder->AddProperty( key, value );
    }
}

// The temporary sensors that live questions, actions, saved questions and groups use.
std::string TempSensorIds( bool activeActionsOnly ) {
    return std::string(
               "ts.id in ( select qts.temp_sensor_id from questions_temp_sensors qts "
               "where qts.question_id >= ( select min(min_id) from min_active_question ) "
               "union select ats.temp_sensor_id from actions_temp_sensors ats" ) +
           ( activeActionsOnly
                 ? " where ats.action_id >= ( select min(min_id) from min_active_action )"
                 : "" ) +
           " union select sqts.temp_sensor_id from saved_questions_temp_sensors sqts inner join "
           "saved_questions sq on sqts.saved_question_id = sq.id where sq.deleted_flag = 0 "
           "union select gts.temp_sensor_id from groups_temp_sensors gts, groups g where g.id = "
           "gts.group_id and g.name <> '' and g.deleted_flag = 0 and gts.deleted_flag = 0 )";
}

KorvelDatabaseQuery TempSensorsQuery( bool activeActionsOnly ) {
    std::string const from =
        " from temp_sensors ts inner join sensors s on ts.source_id = s.id "
        "where s.deleted_flag = 0 and " +
        TempSensorIds( activeActionsOnly );
    return KorvelDatabaseQuery()
        .SQLServer(
            "select distinct name = ( 'tempsensor_' + convert( nvarchar(100), ts.id ) ), "
            "delimiter = isnull( s.delimiter, '' ), max_strings = isnull( s.max_strings, 0 ), "
            "result_type = isnull( ts.result_type, 1 ), ts.ignore_case_flag, "
            "dname = isnull( ts.display_name, '' )" +
            from )
        .Postgres(
            "select distinct ( 'tempsensor_' || ts.id::varchar ) as name, "
            "coalesce( s.delimiter, '' ) as delimiter, coalesce( s.max_strings, 0 ) as "
            "max_strings, coalesce( ts.result_type, 1 ) as result_type, ts.ignore_case_flag, "
            "coalesce( ts.display_name, '' ) as dname" +
            from );
}

KorvelDatabaseQuery TempSensorColumnsQuery( bool activeActionsOnly ) {
    std::string const rest =
        ", sc.name as column_name, sc.column_index, sc.result_type, sc.ignore_case_flag, "
        "sc.hidden_flag from temp_sensors ts, sensors s, subcolumns sc, sensors_subcolumns ssc "
        "where s.deleted_flag = 0 and s.id = ts.source_id and s.id = ssc.sensor_id and sc.id = "
        "ssc.subcolumn_id and " +
        TempSensorIds( activeActionsOnly ) + " order by ts_name, sc.column_index";
    return KorvelDatabaseQuery()
        .SQLServer(
            "select distinct ts_name = ( 'tempsensor_' + convert( nvarchar(100), ts.id ) )" + rest )
        .Postgres( "select distinct ( 'tempsensor_' || ts.id::varchar ) as ts_name" + rest );
}

KorvelDatabaseQuery const& SensorsQuery() {
    static KorvelDatabaseQuery const query =
        KorvelDatabaseQuery()
            .SQLServer(
                "select name, result_type = isnull( result_type, 1 ), ignore_case_flag, "
                "exclude_from_parse, delimiter = isnull( delimiter, '' ), parameters = "
                "isnull( parameters, '' ), max_strings, hidden_flag from sensors where "
                "deleted_flag = 0 order by name" )
            .Postgres(
                "select name, coalesce( result_type, 1 ) as result_type, ignore_case_flag, "
                "exclude_from_parse, coalesce( delimiter, '' ) as delimiter, coalesce( "
                "parameters, '' ) as parameters, max_strings, hidden_flag from sensors where "
                "deleted_flag = 0 order by name" );
    return query;
}

char const* const SensorColumnsStatement =
    "select s.name as sensor_name, sc.name as column_name, sc.column_index, sc.result_type, "
    "sc.ignore_case_flag, sc.hidden_flag from sensors s, subcolumns sc, sensors_subcolumns ssc "
    "where s.deleted_flag = 0 and s.id = ssc.sensor_id and sc.id = ssc.subcolumn_id order by "
    "s.name, sc.column_index";

OperatorType ResultType( SACommand& command, char const* field ) {
    return static_cast<OperatorType>( command.Field( field ).asULong() );
}

unsigned Unsigned( SACommand& command, char const* field ) {
    return static_cast<unsigned>( command.Field( field ).asULong() );
}

// Adds the row's column to the sensor; the sensor name comes first.
void AddColumn( SACommand& command, SensorNameData& sensor, std::string const& columnName ) {
    sensor.AddSubColumn( columnName, Unsigned( command, "column_index" ),
                         ResultType( command, "result_type" ),
                         command.Field( "ignore_case_flag" ).asBool(),
                         command.Field( "hidden_flag" ).asBool(), false );
}

// A cache's cleaning percentage beyond its threshold: how far over it is, plus a margin.
unsigned OverCapPercentage( std::uint64_t count, std::uint64_t cap, unsigned threshold ) {
    std::uint64_t const ratio = std::max<std::uint64_t>( count * 100 / cap, threshold );
    return static_cast<unsigned>(
        std::min<std::uint64_t>( ratio - threshold + ( 100 - threshold ) / 5, 100 ) );
}

bool IsOverCap( std::uint64_t count, std::uint64_t cap, unsigned threshold ) {
    return cap != 0 && threshold >= 1 && threshold <= 99 && count > ( cap / 100 ) * threshold;
}

}  // namespace

void SQLStringHashes::RunStringRefresh( StopInterface& stop ) {
    try {
        RefreshStrings( m_clock.NowMonotonic(), stop );
    } catch ( ... ) {
        KORVEL_LOG( 0, "Caught Exception refreshing SQLStringHashes: " << WhatOfCaughtException()
                                                                       << std::endl );
    }
}

void SQLStringHashes::ForceRefreshStrings( Clock& clock, StopInterface& stop ) {
    MonotonicTime const now = clock.NowMonotonic();
    {
        MutexLock const lock = LockMutex( *m_refreshMutex );
        m_lastRefresh = now - m_refreshInterval * 2.0;
    }
    RefreshStrings( now, stop );
}

void SQLStringHashes::RefreshStrings( MonotonicTime now, StopInterface& stop ) {
    if ( stop.IsStopped() ) {
        return;
    }
    {
        MutexLock const lock = LockMutex( *m_refreshMutex );
        if ( !( now - m_lastRefresh > m_refreshInterval ) ) {
            return;
        }
        m_lastRefresh = now;
    }
    StatusRecorder* const status = m_refreshStatus.get();
    NewRecord( status );
    AddMessage( status, "Refreshing Strings" );
    AddMessage( status, "Loading string data from the database." );

    SettingsCache& settings = GetGlobalSettingsCache();
    m_sendKnownStringHashes.exchange(
        settings.GetUInt32SettingValue( "send_known_string_hashes", 0 ) );
    m_maxCollisionsPerQuestion.exchange(
        settings.GetUInt32SettingValue( "max_collisions_per_question", 20 ) );
    m_maxActiveCollisionQuestions.exchange(
        settings.GetUInt32SettingValue( "max_active_collision_questions", 10 ) );
    m_enableCollisionQuestions.exchange(
        settings.GetUInt32SettingValue( "enable_collision_questions", 0 ) );
    m_enableCollisionDetection.exchange(
        settings.GetUInt32SettingValue( "enable_collision_detection", 0 ) );

    KORVEL_ASSERT( m_pool != nullptr );
    LoadedStrings loaded;
    {
        DatabaseConnectionPool::Connection connector = m_pool->GetConection();
        MutexLock const lock = LockMutex( connector->GetMutex() );
        if ( !connector->IsConnected( lock ) ) {
            connector->Reconnect( lock );
        }
        try {
            GetNewStrings( connector->GetConnection( lock ), loaded );
        } catch ( SAException const& error ) {
            KORVEL_LOG( 0, "SQL Exception: " << SQLErrorMessage( error ) << std::endl );
            connector->Reconnect( lock );
            loaded = LoadedStrings();
            try {
                GetNewStrings( connector->GetConnection( lock ), loaded );
            } catch ( SAException const& again ) {
                KORVEL_LOG( 0, "SQL Exception: " << SQLErrorMessage( again ) << std::endl );
                throw;
            }
        }
    }
    if ( stop.IsStopped() ) {
        return;
    }
    {
        MutexLock const lock = LockMutex( *m_refreshMutex );
        m_refreshInterval = loaded.refreshInterval;
        m_minWriteInterval = loaded.minWriteInterval;
        m_minCleanInterval = loaded.minCleanInterval;
        m_defaultMaxStringsPerSensor = loaded.defaultMaxStringsPerSensor;
        m_cleanThresholdPercentage = loaded.cleanThresholdPercentage;
        m_maxStringsTotal.exchange( loaded.maxStringsTotal );
        m_maxStringsTotalMB.exchange( loaded.maxStringsTotalMB );
        m_errorStringPrefixes =
            std::make_shared<std::vector<std::string> const>( std::move( loaded.errorPrefixes ) );
        m_errorStringRegexes =
            std::make_shared<ErrorPatternList const>( std::move( loaded.errorPatterns ) );
    }
    AddProperty( status, "Sensor Count", loaded.sensors.size() );
    AddProperty( status, "Temp Sensor Count", loaded.tempSensors.size() );
    UpdateStrings( loaded );
    if ( stop.IsStopped() ) {
        return;
    }
    std::vector<unsigned> const hashes = CopyWhatHashes();
    AddMessage( status, "Refreshing sensor string caches." );
    AddMessage( status, "Refreshing sensor string cache." );
    for ( unsigned const what : hashes ) {
        if ( stop.IsStopped() ) {
            return;
        }
        RefreshOneCache( what );
    }
    UpdateMessage( status, "Done refreshing per sensor caches." );
    AddMessage( status, "Done refreshing string data." );
}

void SQLStringHashes::GetNewStrings( SAConnection& connection, LoadedStrings& loaded ) {
    SettingsCache& settings = GetGlobalSettingsCache();

    loaded.defaultMaxStringsPerSensor = 0;
    loaded.maxStringsTotal = 0;
    loaded.maxStringsTotalMB = 0;
    loaded.cleanThresholdPercentage = 100;
    // A value that is not a number counts as on.
    if ( !( settings.GetNumericSettingValue( "enable_string_cap", 1 ) == 0 ) ) {
        if ( settings.ExistsSetting( "max_strings_total_mb", true, true ) ) {
            loaded.maxStringsTotalMB = settings.GetUInt32SettingValue( "max_strings_total_mb", 0 );
        } else {
            std::uint64_t memory = 0;
            try {
                memory = GetSystemMemorySize();
            } catch ( ... ) {
                KORVEL_LOG( 0, "Failed to get system memory size: " << WhatOfCaughtException()
                                                                    << std::endl );
            }
            std::uint64_t const mib = memory >> 20;
            if ( mib != 0 ) {
                loaded.maxStringsTotalMB = mib > std::numeric_limits<std::uint32_t>::max()
                                               ? 1431655765u
                                               : static_cast<unsigned>( mib / 3 );
                SystemSetting setting = SystemSetting::NumericSetting(
                    "max_strings_total_mb", static_cast<double>( loaded.maxStringsTotalMB ),
                    Potential<double>() );
                setting.hidden_flag = true;
                setting.public_read_flag = true;
                settings.SetSetting( setting, 0, true );
            }
        }
        loaded.maxStringsTotal = settings.GetUInt32SettingValue(
            "max_strings_total", static_cast<double>( loaded.maxStringsTotalMB ) * 1024 );
        loaded.defaultMaxStringsPerSensor = settings.GetUInt32SettingValue(
            "default_max_strings_per_sensor", loaded.maxStringsTotal / 2 );
        loaded.cleanThresholdPercentage =
            settings.GetUInt32SettingValue( "strings_clean_threshold_percentage", 90 );
    }

    unsigned const unloadMinutes =
        settings.GetUInt32SettingValue( "unload_strings_after_minutes", 0 );
    loaded.unloadAfterIdleSeconds =
        unloadMinutes != 0
            ? Saturated( std::uint64_t( unloadMinutes ) * 60 )
            : settings.GetUInt32SettingValue( "string_cache_unload_after_idle_interval", 691200 );
    loaded.collisionCheckThreshold =
        settings.GetUInt32SettingValue( "strings_check_collision_threshold", 10000 );

    {
        SACommand sensors( &connection, SensorsQuery().Get( connection ) );
        sensors.Execute();
        loaded.sensorIndex.clear();
        loaded.sensors.clear();
        loaded.parseable.clear();
        loaded.visible.clear();
        std::string allNames;
        while ( sensors.FetchNext() ) {
            std::string const name = UnEscapeHTMLString( sensors.Field( "name" ).asString() );
            std::string const delimiter =
                UnEscapeHTMLString( sensors.Field( "delimiter" ).asString() );
            bool const excluded = sensors.Field( "exclude_from_parse" ).asBool();
            unsigned const hash = HashedString::Hash( name );
            allNames += std::to_string( hash ) + ( excluded ? "1" : "0" );
            loaded.sensorIndex[hash] = static_cast<unsigned>( loaded.sensors.size() );
            loaded.sensors.emplace_back( hash, name, ResultType( sensors, "result_type" ),
                                         sensors.Field( "ignore_case_flag" ).asBool(), delimiter,
                                         sensors.Field( "parameters" ).asString(),
                                         Unsigned( sensors, "max_strings" ) );
            KORVEL_LOG( 90, "Adding SensorNameData to SQLStringHashes: " << name << " ( " << hash
                                                                         << " ) " << std::endl );
            if ( name == "Manual Group Membership" ) {
                loaded.visible.insert( hash );
                loaded.parseable.insert( hash );
            } else if ( !sensors.Field( "hidden_flag" ).asBool() ) {
                loaded.visible.insert( hash );
                if ( !excluded ) {
                    loaded.parseable.insert( hash );
                }
            }
        }
        loaded.allNameHash = HashedString::Hash( allNames );
    }

    bool const activeActionsOnly =
        !( settings.GetNumericSettingValue( "only_active_action_temp_sensors", 0 ) == 0 );

    {
        SACommand columns( &connection, SensorColumnsStatement );
        columns.Execute();
        while ( columns.FetchNext() ) {
            std::string const sensorName =
                UnEscapeHTMLString( columns.Field( "sensor_name" ).asString() );
            auto const found = loaded.sensorIndex.find( HashedString::Hash( sensorName ) );
            if ( found == loaded.sensorIndex.end() ) {
                KORVEL_LOG( 40, "Unexpected sensor loading subcolumns, not found: " << sensorName
                                                                                    << std::endl );
                continue;
            }
            std::string const columnName =
                UnEscapeHTMLString( columns.Field( "column_name" ).asString() );
            KORVEL_LOG( 80, "Adding SensorNameData subcolumn to SQLStringHashes: "
                                << sensorName << " ( " << columnName << " ) " << std::endl );
            AddColumn( columns, loaded.sensors[found->second], columnName );
        }
    }

    {
        SACommand tempSensors( &connection,
                               TempSensorsQuery( activeActionsOnly ).Get( connection ) );
        tempSensors.Execute();
        loaded.tempSensorIndex.clear();
        loaded.tempSensors.clear();
        while ( tempSensors.FetchNext() ) {
            std::string const name = UnEscapeHTMLString( tempSensors.Field( "name" ).asString() );
            std::string const delimiter =
                UnEscapeHTMLString( tempSensors.Field( "delimiter" ).asString() );
            std::string const displayName =
                UnEscapeHTMLString( tempSensors.Field( "dname" ).asString() );
            unsigned const hash = HashedString::Hash( name );
            loaded.tempSensorIndex[hash] = static_cast<unsigned>( loaded.tempSensors.size() );
            SensorNameData& sensor = loaded.tempSensors.emplace_back(
                hash, name, ResultType( tempSensors, "result_type" ),
                tempSensors.Field( "ignore_case_flag" ).asBool(), delimiter, std::string(),
                Unsigned( tempSensors, "max_strings" ) );
            sensor.display_name = displayName;
            KORVEL_LOG( 90, "Adding temp sensor SensorNameData SQLStringHashes: "
                                << name << " ( " << hash << " ) " << std::endl );
        }
    }

    {
        SACommand columns( &connection,
                           TempSensorColumnsQuery( activeActionsOnly ).Get( connection ) );
        columns.Execute();
        while ( columns.FetchNext() ) {
            std::string const name = columns.Field( "ts_name" ).asString();
            auto const found = loaded.tempSensorIndex.find( HashedString::Hash( name ) );
            if ( found == loaded.tempSensorIndex.end() ) {
                continue;
            }
            std::string const columnName =
                UnEscapeHTMLString( columns.Field( "column_name" ).asString() );
            KORVEL_LOG( 90, "Adding temp sensor SensorNameData subcolumn to SQLStringHashes: "
                                << name << " ( " << columnName << " ) " << std::endl );
            AddColumn( columns, loaded.tempSensors[found->second], columnName );
        }
    }

    loaded.refreshInterval = settings.GetTimeDifferenceSettingValue(
        "string_cache_refresh_interval", 1, TimeDifference( 1.0 ) );
    loaded.minWriteInterval = settings.GetUInt32SettingValue( "min_string_write_interval", 600 );
    loaded.minCleanInterval = settings.GetUInt32SettingValue( "min_string_clean_interval", 600 );
    m_genericErrorStringFlag.exchange(
        settings.GetNumericSettingValue( "generic_error_string_flag", 0 ) == 0 ? 0 : 1 );

    loaded.errorPrefixes.clear();
    for ( SystemSetting const& setting :
          settings.GetSettingsWithPrefix( "error_string_prefix", true ) ) {
        std::string text = setting.GetText( std::string() );
        if ( !text.empty() ) {
            loaded.errorPrefixes.push_back( std::move( text ) );
        }
    }
    m_errorStringPrefixesEmpty.exchange( loaded.errorPrefixes.empty() ? 1 : 0 );

    loaded.errorPatterns = ErrorPatternList();
    for ( SystemSetting const& setting :
          settings.GetSettingsWithPrefix( "error_string_regex", true ) ) {
        std::string const text = setting.GetText( std::string() );
        std::string error;
        if ( !text.empty() && !loaded.errorPatterns.Add( text, error ) ) {
            // One administrator's typo must not stop every later refresh.
            KORVEL_LOG( 0, "Skipping error string pattern " << setting.name
                                                            << " that does not compile: " << error
                                                            << std::endl );
        }
    }
    m_errorStringRegexesEmpty.exchange( loaded.errorPatterns.Empty() ? 1 : 0 );
}

void SQLStringHashes::UpdateStrings( LoadedStrings& loaded ) {
    StatusRecorder* const status = m_refreshStatus.get();
    unsigned const threshold = loaded.cleanThresholdPercentage;
    std::uint64_t const totalCap = loaded.maxStringsTotal;
    std::uint64_t const total = m_stringsTotal.load();
    bool const storeOverCap = IsOverCap( total, totalCap, threshold );
    unsigned globalPercentage = 1;
    if ( storeOverCap ) {
        globalPercentage = std::clamp( OverCapPercentage( total, totalCap, threshold ), 1u, 10u );
    }
    bool const detection = m_enableCollisionDetection.load() != 0;

    std::uint64_t countSum = 0;
    std::uint64_t byteSum = 0;
    auto const update = [&]( SensorNameData const& sensor ) {
        PerSensorStringCache& cache = *GetStringCache( sensor.hash );
        std::uint64_t const cap =
            sensor.max_strings != 0 ? sensor.max_strings : loaded.defaultMaxStringsPerSensor;
        std::uint64_t const count = cache.GetLoadedStringCount();
        bool overCap = storeOverCap;
        unsigned percentage = storeOverCap ? globalPercentage : 0;
        if ( IsOverCap( count, cap, threshold ) ) {
            overCap = true;
            percentage =
                std::clamp( OverCapPercentage( count, cap, threshold ), globalPercentage, 90u );
        }
        bool const load = loaded.visible.count( sensor.hash ) != 0 &&
                          loaded.parseable.count( sensor.hash ) != 0;
        cache.SetSettings( loaded.minWriteInterval, loaded.minCleanInterval, load,
                           static_cast<unsigned>( cap ), percentage, overCap,
                           loaded.unloadAfterIdleSeconds, loaded.collisionCheckThreshold, detection,
                           sensor );
        countSum += cache.GetLoadedStringCount();
        byteSum += cache.GetLoadedStringBytes();
    };

    AddMessage( status, "Updating sensor caches." );
    AddMessage( status, "Updating sensor." );
    for ( SensorNameData const& sensor : loaded.sensors ) {
        UpdateMessage( status, "Updating sensor cache: " + sensor.name );
        update( sensor );
    }
    UpdateMessage( status, "Done updating sensor caches." );
    AddMessage( status, "Updating temp sensor caches." );
    AddMessage( status, "Updating temp sensor." );
    for ( SensorNameData const& sensor : loaded.tempSensors ) {
        UpdateMessage( status, "Updating temp sensor: " + sensor.name );
        update( sensor );
    }
    UpdateMessage( status, "Done updating temp sensor caches." );

    MutexLock const lock = LockMutex( *m_nameMutex );
    m_nameDatas.swap( loaded.sensors );
    m_nameIndexByHash.swap( loaded.sensorIndex );
    m_parseableWhatHashes.swap( loaded.parseable );
    m_visibleWhatHashes.swap( loaded.visible );
    std::swap( m_allNameHash, loaded.allNameHash );
    m_tempSensorNameDatas.swap( loaded.tempSensors );
    m_tempSensorIndexByHash.swap( loaded.tempSensorIndex );
    m_stringsTotal.exchange( Saturated( countSum ) );
    m_stringsTotalBytes.exchange( byteSum );
}

void SQLStringHashes::RefreshOneCache( unsigned what ) {
    UpdateMessage( m_refreshStatus.get(),
                   "Refreshing sensor string cache:" + std::to_string( what ) );
    PerSensorStringCache& cache = *GetStringCache( what );
    cache.SetStringTotals( m_stringsTotal.load(), GetStringsTotalMB(), m_maxStringsTotal.load(),
                           m_maxStringsTotalMB.load() );
    std::uint64_t const countBefore = cache.GetLoadedStringCount();
    std::uint64_t const bytesBefore = cache.GetLoadedStringBytes();
    cache.DoRefresh();
    std::uint64_t const countAfter = cache.GetLoadedStringCount();
    std::uint64_t const bytesAfter = cache.GetLoadedStringBytes();
    // Growth is added now; a shrinking cache is counted again by the next update.
    if ( countAfter > countBefore ) {
        std::uint32_t const growth = Saturated( countAfter - countBefore );
        std::uint32_t total = m_stringsTotal.load();
        while ( !m_stringsTotal.compare_exchange_weak(
            total, Saturated( std::uint64_t( total ) + growth ) ) ) {
        }
    }
    if ( bytesAfter > bytesBefore ) {
        m_stringsTotalBytes.fetch_add( bytesAfter - bytesBefore );
    }
}

void SQLStringHashes::RunFlushAndSwap( StopInterface& stop ) {
    try {
        FlushAndSwap( stop );
    } catch ( ... ) {
        KORVEL_LOG( 0, "Caught Exception in FlushAndSwap SQLStringHashes: "
                           << WhatOfCaughtException() << std::endl );
    }
}

void SQLStringHashes::FlushAndSwap( StopInterface& stop ) {
    StatusRecorder* const status = m_cacheStatus.get();
    NewRecord( status );
    AddMessage( status, "Flushing and Loading Strings" );
    std::vector<unsigned> const hashes = CopyWhatHashes();
    std::string const count = std::to_string( hashes.size() );
    AddMessage( status, "Number of string caches: " + count );
    unsigned i = 0;
    for ( unsigned const what : hashes ) {
        ++i;
        if ( stop.IsStopped() ) {
            return;
        }
        std::string const name = std::to_string( what );
        PerSensorStringCache& cache = *GetStringCache( what );
        AddMessage( status,
                    "Refreshing cache " + name + " [" + std::to_string( i ) + "/" + count + "]" );
        cache.DoFlushAndSwap();
        AddMessage( status, "Done Refreshing cache " + name );

        if ( m_enableCollisionQuestions.load() == 0 || m_resolver == nullptr ) {
            continue;
        }
        if ( m_activeCollisionQuestions.load() < m_maxActiveCollisionQuestions.load() ) {
            std::map<unsigned, std::set<unsigned>> collisions;
            cache.GetAndClearHashCollisionMap( collisions );
            if ( !collisions.empty() ) {
                AddMessage( status, "Resolving collisions for cache " + name +
                                        " count: " + std::to_string( collisions.size() ) );
                KORVEL_LOG( 40,
                            "HashCollisionResolution: active collision count BEFORE "
                            "DoResolveHashCollisions="
                                << m_activeCollisionQuestions.load() << std::endl );
                m_resolver->DoResolveHashCollisions( what, cache, collisions );
                KORVEL_LOG( 40,
                            "HashCollisionResolution: active collision count AFTER  "
                            "DoResolveHashCollisions="
                                << m_activeCollisionQuestions.load() << std::endl );
            } else {
                AddMessage( status, "No collisions for cache " + name );
            }
        }
        if ( m_activeCollisionQuestions.load() != 0 ) {
            std::set<unsigned> questions;
            {
                MutexLock const lock = LockMutex( *m_collisionMutex );
                questions = m_collisionQuestionsByWhat[what];
            }
            if ( !questions.empty() ) {
                AddMessage( status, "Checking collisions questions for cache " + name + " count: " +
                                        std::to_string( m_activeCollisionQuestions.load() ) );
                KORVEL_LOG( 40,
                            "HashCollisionResolution: active collision count BEFORE "
                            "CheckCollisionQuestionResults="
                                << m_activeCollisionQuestions.load() << std::endl );
                m_resolver->CheckCollisionQuestionResults( what, cache, questions );
                KORVEL_LOG( 40,
                            "HashCollisionResolution: active collision count AFTER  "
                            "CheckCollisionQuestionResults="
                                << m_activeCollisionQuestions.load() << std::endl );
                AddMessage( status,
                            "Done checking collisions questions for cache " + name +
                                " count: " + std::to_string( m_activeCollisionQuestions.load() ) );
            }
        }
    }
    MonotonicTime const now = m_clock.NowMonotonic();
    {
        MutexLock const lock = LockMutex( *m_collisionMutex );
        for ( auto entry = m_collisionQuestionTimes.begin();
              entry != m_collisionQuestionTimes.end(); ) {
            if ( now - entry->second >= TimeDifference( 900.0 ) ) {
                entry = m_collisionQuestionTimes.erase( entry );
            } else {
                ++entry;
            }
        }
        m_activeCollisionQuestions.exchange(
            static_cast<std::uint32_t>( m_collisionQuestionTimes.size() ) );
    }
    AddMessage( status, "Done Flushing and Loading Strings for " + count + " caches." );
}

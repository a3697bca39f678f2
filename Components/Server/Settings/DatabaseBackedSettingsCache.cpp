// DatabaseBackedSettingsCache.cpp - the refresh of the settings cache from global_settings and
// the writes of settings to it.

#include "Server/Settings/DatabaseBackedSettingsCache.h"

#include <ostream>
#include <vector>

#include "Foundation/Exceptions.h"
#include "Foundation/LogStream.h"
#include "Runtime/ThreadModel.h"
#include "SOAP/Audit/SQL/AuditTrail.h"
#include "SOAP/Commands/SOAPTimer.h"
#include "SOAP/Server/SOAPSettings.h"
#include "SQLAccess/SACommand.h"
#include "Server/Database/KorvelDatabaseQuery.h"
#include "Server/Database/SQLQueryRetry.h"

namespace {

char const* const kName = "DatabaseBackedSettingsCache";
char const* const kTable = "global_settings";

KorvelDatabaseQuery const& NeedsRefreshQuery() {
    static KorvelDatabaseQuery const query =
        KorvelDatabaseQuery()
            .Postgres( "select 1 from global_settings where sequence > :seq LIMIT 1" )
            .SQLServer( "select top 1 1 from global_settings where sequence > :seq" );
    return query;
}

KorvelDatabaseQuery const& ChangedRowsQuery() {
    static KorvelDatabaseQuery const query = KorvelDatabaseQuery().All(
        "select id, name, numeric_value, text_value, override_flag, allow_override_change, "
        "value_system_flag, server_setting_flag, hidden_flag, default_numeric_value, "
        "default_text_value, public_read_flag, read_only_flag, deleted_flag from global_settings "
        "where sequence > :seq_lower and sequence <= :seq_upper",
        0 );
    return query;
}

KorvelDatabaseQuery const& IdOfNameQuery() {
    static KorvelDatabaseQuery const query =
        KorvelDatabaseQuery().All( "SELECT id FROM global_settings WHERE name = :name", 0 );
    return query;
}

KorvelDatabaseQuery const& InsertQuery() {
    static KorvelDatabaseQuery const query = KorvelDatabaseQuery().AllInsertAndReturn(
        "insert into global_settings ( name, text_value, default_text_value, numeric_value, "
        "default_numeric_value, server_setting_flag, hidden_flag, read_only_flag, override_flag, "
        "allow_override_change, public_read_flag, deleted_flag )",
        "values ( :name, :text, :default_text, :numeric, :default_numeric, :server_setting_flag, "
        ":hidden_flag, :read_only_flag, :override_flag, :allow_override_change, "
        ":public_read_flag, 0 )",
        "id" );
    return query;
}

KorvelDatabaseQuery const& UpdateQuery() {
    static KorvelDatabaseQuery const query = KorvelDatabaseQuery().All(
        "update global_settings set name = :name, numeric_value = :numeric_value, "
        "text_value = :text_value, override_flag = :override_flag, "
        "allow_override_change = :allow_override_change, value_system_flag = :value_system_flag, "
        "server_setting_flag = :server_setting_flag, hidden_flag = :hidden_flag, "
        "default_numeric_value = :default_numeric_value, "
        "default_text_value = :default_text_value, public_read_flag = :public_read_flag, "
        "read_only_flag = :read_only_flag, deleted_flag = :deleted_flag where id = :setting_id",
        0 );
    return query;
}

Potential<std::string> TextOrAbsent( SAField const& field ) {
    return field.isNull() ? Potential<std::string>() : Potential<std::string>( field.asString() );
}

Potential<double> NumberOrAbsent( SAField const& field ) {
    return field.isNull() ? Potential<double>() : Potential<double>( field.asDouble() );
}

// A row without numeric_value is a text setting, whatever its default number.
SystemSetting ReadRow( SACommand& row ) {
    SystemSetting setting =
        row.Field( "numeric_value" ).isNull()
            ? SystemSetting::TextSetting( row.Field( "name" ).asString(),
                                          TextOrAbsent( row.Field( "text_value" ) ),
                                          TextOrAbsent( row.Field( "default_text_value" ) ) )
            : SystemSetting::NumericSetting(
                  row.Field( "name" ).asString(), NumberOrAbsent( row.Field( "numeric_value" ) ),
                  NumberOrAbsent( row.Field( "default_numeric_value" ) ) );
    setting.id = static_cast<unsigned>( row.Field( "id" ).asULong() );
    setting.override_flag = row.Field( "override_flag" ).asBool();
    setting.allow_override_change = row.Field( "allow_override_change" ).asBool();
    setting.value_system_flag = row.Field( "value_system_flag" ).asBool();
    setting.server_setting_flag = row.Field( "server_setting_flag" ).asBool();
    setting.hidden_flag = row.Field( "hidden_flag" ).asBool();
    setting.public_read_flag = row.Field( "public_read_flag" ).asBool();
    setting.read_only_flag = row.Field( "read_only_flag" ).asBool();
    setting.deleted_flag = row.Field( "deleted_flag" ).asBool();
    return setting;
}

void BindFlag( SACommand& command, char const* name, bool flag ) {
    command.Param( name ).setAsLong() = flag ? 1 : 0;
}

void BindNumber( SACommand& command, char const* name, Potential<double> const& number ) {
    if ( number.Exists() ) {
        command.Param( name ).setAsDouble() = number.Get();
    }
}

void BindText( SAConnection const& connection,
               SACommand& command,
               char const* name,
               Potential<std::string> const& text ) {
    if ( text.Exists() ) {
        KorvelDatabaseQuery::BindLongTextColumn( connection, command.Param( name ), text.Get() );
    }
}

}  // namespace

DatabaseBackedSettingsCache::DatabaseBackedSettingsCache( SQLConnectionStrings const& strings,
                                                          ThreadModel& threadModel,
                                                          Clock& clock,
                                                          StopInterface& stop,
                                                          SQLConnectConfig const& config )
    : SOAPCacheRefresher( kName, 100, stop, clock, threadModel ),
      SettingsCache( threadModel ),
      m_clock( clock ),
      m_markLock( threadModel.NewReadWriteLock() ),
      m_connector( clock, threadModel, strings, stop, config, 4294967295u ),
      m_exists( threadModel ) {
    Start();
}

DatabaseBackedSettingsCache::~DatabaseBackedSettingsCache() {
    try {
        Stop();
    } catch ( ... ) {
        KORVEL_LOG( 0, kName << " failed to stop: " << WhatOfCaughtException() << std::endl );
    }
}

TimeDifference DatabaseBackedSettingsCache::GetRefreshInterval() {
    return GetTimeDifferenceSettingValue( "global_settings_refresh_interval_seconds", 1,
                                          TimeDifference( 1 ) );
}

TimeDifference DatabaseBackedSettingsCache::GetRefreshMinimumInterval() {
    return GetSOAPCacheRefreshMinimum( *this );
}

bool DatabaseBackedSettingsCache::Refresh() {
    return SOAPCacheRefresher::Refresh( TimeDifference( 1 ), 10, false );
}

bool DatabaseBackedSettingsCache::ForceRefresh() {
    return SOAPCacheRefresher::ForceRefresh( TimeDifference( 1 ), 10 );
}

SQLTimestamp DatabaseBackedSettingsCache::GetMark() const {
    ReadLock const lock = LockForReading( *m_markLock );
    return m_mark;
}

SQLTimestamp DatabaseBackedSettingsCache::GetMarkForTesting() const {
    return GetMark();
}

bool DatabaseBackedSettingsCache::NeedsRefresh() {
    SQLTimestamp const mark = GetMark();
    return SQLQueryRetry::Execute<bool>( m_connector, [&mark]( SAConnection& connection ) {
        SACommand command( &connection, NeedsRefreshQuery().Get( connection ) );
        mark.Bind( connection, command.Param( "seq" ) );
        command.Execute();
        return command.FetchNext();
    } );
}

void DatabaseBackedSettingsCache::DoRefresh() {
    if ( !NeedsRefresh() ) {
        KORVEL_LOG( 60, kName << " does not need refresh." << std::endl );
        return;
    }
    SOAPTimer timer( m_clock );
    timer.Start();
    KORVEL_LOG( 50, kName << "::Refresh() - Start" << std::endl );
    try {
        SQLTimestampRange const range = MakeSQLTimestampRange( m_connector, GetMark(), kTable );
        std::vector<SystemSetting> const rows = SQLQueryRetry::Execute<std::vector<SystemSetting>>(
            m_connector, [&range]( SAConnection& connection ) {
                SACommand command( &connection, ChangedRowsQuery().Get( connection ) );
                range.low.Bind( connection, command.Param( "seq_lower" ) );
                range.high.Bind( connection, command.Param( "seq_upper" ) );
                command.Execute();
                std::vector<SystemSetting> settings;
                while ( command.FetchNext() ) {
                    settings.push_back( ReadRow( command ) );
                }
                return settings;
            } );
        UpdateSettings( rows, 0, false );
        WriteLock const lock = LockForWriting( *m_markLock );
        m_mark = range.high;
    } catch ( ... ) {
        KORVEL_LOG( 0, kName << " error during refresh: " << WhatOfCaughtException() << std::endl );
    }
    timer.Stop();
    KORVEL_LOG( 50, kName << "::Refresh() - Duration: " << timer.ElapsedTime() * 1000 << "ms."
                          << std::endl );
    KORVEL_LOG( 50, kName << "::Refresh() - End" << std::endl );
}

void DatabaseBackedSettingsCache::DoResetCache() {
    WriteLock const lock = LockForWriting( *m_markLock );
    m_mark = SQLTimestamp();
}

bool DatabaseBackedSettingsCache::ExistsSettingInBackingStore( unsigned int id ) {
    return m_exists.ExistsInDB( m_connector, kTable, "id", id, GetMark() );
}

bool DatabaseBackedSettingsCache::ExistsSettingInBackingStore( std::string const& name ) {
    return m_exists.ExistsInDB( m_connector, kTable, "name", name, GetMark() );
}

SystemSetting DatabaseBackedSettingsCache::StoreSettingInBackingStore( SystemSetting const& setting,
                                                                       unsigned int userId ) {
    SystemSetting stored = setting;
    if ( stored.id == 0 ) {
        // Deleted rows count too: storing under a deleted setting's name revives its row.
        stored.id = SQLQueryRetry::Execute<unsigned>( m_connector, [&]( SAConnection& connection ) {
            SACommand command( &connection, IdOfNameQuery().Get( connection ) );
            command.Param( "name" ).setAsString() = stored.name;
            command.Execute();
            return command.FetchNext() ? static_cast<unsigned>( command.Field( "id" ).asULong() )
                                       : 0u;
        } );
    }
    SOAPAuditData::AuditType audit = SOAPAuditData::Created;
    if ( stored.id == 0 ) {
        stored.id = SQLQueryRetry::Execute<unsigned>( m_connector, [&]( SAConnection& connection ) {
            SACommand command( &connection, InsertQuery().Get( connection ) );
            command.Param( "name" ).setAsString() = stored.name;
            if ( stored.valueType ) {
                BindText( connection, command, "text", stored.textValue );
                BindText( connection, command, "default_text", stored.defaultTextValue );
            } else {
                BindNumber( command, "numeric", stored.numericValue );
                BindNumber( command, "default_numeric", stored.defaultNumericValue );
            }
            BindFlag( command, "server_setting_flag", stored.server_setting_flag );
            BindFlag( command, "hidden_flag", stored.hidden_flag );
            BindFlag( command, "read_only_flag", stored.read_only_flag );
            BindFlag( command, "override_flag", stored.override_flag );
            BindFlag( command, "allow_override_change", stored.allow_override_change );
            BindFlag( command, "public_read_flag", stored.public_read_flag );
            command.Execute();
            return command.FetchNext() ? static_cast<unsigned>( command.Field( "id" ).asULong() )
                                       : 0u;
        } );
    } else {
        SQLQueryRetry::Execute<void>( m_connector, [&]( SAConnection& connection ) {
            SACommand command( &connection, UpdateQuery().Get( connection ) );
            command.Param( "setting_id" ).setAsULong() = stored.id;
            command.Param( "name" ).setAsString() = stored.name;
            // A deleted setting keeps no values.
            if ( !stored.deleted_flag && stored.valueType ) {
                BindText( connection, command, "text_value", stored.textValue );
                BindText( connection, command, "default_text_value", stored.defaultTextValue );
            } else if ( !stored.deleted_flag ) {
                BindNumber( command, "numeric_value", stored.numericValue );
                BindNumber( command, "default_numeric_value", stored.defaultNumericValue );
            }
            BindFlag( command, "override_flag", stored.override_flag );
            BindFlag( command, "allow_override_change", stored.allow_override_change );
            BindFlag( command, "value_system_flag", stored.value_system_flag );
            BindFlag( command, "server_setting_flag", stored.server_setting_flag );
            BindFlag( command, "hidden_flag", stored.hidden_flag );
            BindFlag( command, "public_read_flag", stored.public_read_flag );
            BindFlag( command, "read_only_flag", stored.read_only_flag );
            BindFlag( command, "deleted_flag", stored.deleted_flag );
            command.Execute();
        } );
        audit = stored.deleted_flag ? SOAPAuditData::Deleted : SOAPAuditData::Changed;
    }
    if ( userId != 0 ) {
        AddAuditTrail( m_connector, stored.id, SOAPAuditData::GlobalSetting, audit, userId,
                       stored.name, std::string() );
    }
    return stored;
}

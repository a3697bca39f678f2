// SQLControlMessagePusher.cpp - building and installing the control content, and the baton query.

#include "Server/Database/SQLControlMessagePusher.h"

#include <ostream>

#include "Cryptosystem/Authentication.h"
#include "Cryptosystem/HashAlgorithms.h"
#include "Cryptosystem/Keys.h"
#include "Foundation/LogStream.h"
#include "Foundation/NumericConversion.h"
#include "Foundation/StringUtilities.h"
#include "Runtime/StopInterface.h"
#include "Runtime/ThreadModel.h"
#include "SQLAccess/SACommand.h"
#include "Server/Database/DatabaseConnectionPool.h"
#include "Server/Database/SQLQueryRetry.h"
#include "Server/Settings/SettingsCache.h"
#include "Topology/NetworkConfig.h"

SQLControlMessagePusher::SQLControlMessagePusher( Clock&,
                                                  ThreadModel& threadModel,
                                                  NetworkConfig& networkConfig,
                                                  PrivateKey& signingKey,
                                                  PrivateKey& contentSigningKey,
                                                  DatabaseConnectionPool& pool,
                                                  StopInterface& )
    : m_pool( pool ),
      m_networkConfig( networkConfig ),
      m_signingKey( signingKey ),
      m_contentSigningKey( contentSigningKey ),
      m_mutex( threadModel.NewMutex( true ) ) {}

SQLControlMessagePusher::~SQLControlMessagePusher() = default;

KorvelDatabaseQuery SQLControlMessagePusher::GeneralValuesQuery() {
    // A sensor's name hashes as its UTF-8 bytes: a cast of the text to bytea would read its
    // backslashes as escapes, failing on some names and hashing others unlike the agents.
    return KorvelDatabaseQuery()
        .SQLServer(
            "select dbo.string_to_hash( convert( varbinary(max), convert( varchar(max), name ) ) ) "
            "as w, weight from sensors where weight is not null" )
        .Postgres(
            "select string_to_hash( convert_to( name, 'UTF8' ) ) as w, weight from sensors where "
            "weight is not null" );
}

KorvelDatabaseQuery SQLControlMessagePusher::SpecificValuesQuery() {
    return KorvelDatabaseQuery().All(
        "select issue_stats.what_hash as w,IsNull(issue_stats.how_hash,0) as h, max( "
        "issue_tags.value_system_weight ) as weight from issues, issue_stats, issue_tags where "
        "issues.what_hash = issue_stats.what_hash and issues.how_hash = issue_stats.how_hash and "
        "issues.tags_id = issue_tags.id group by issue_stats.what_hash, issue_stats.how_hash",
        0 );
}

KorvelDatabaseQuery SQLControlMessagePusher::BatonQuery() {
    return KorvelDatabaseQuery()
        .SQLServer( "exec get_server_baton :server_name " )
        .Postgres( "select get_server_baton( :server_name ) as baton_flag" );
}

void SQLControlMessagePusher::GetVolumeControls( ValueSystem& valueSystem ) {
    SettingsCache const& settings = GetGlobalSettingsCache();
    HypothesisVolumeControls const defaults;
    HypothesisVolumeControls controls;
    auto const number = [&]( char const* name, double& field ) {
        field = settings.GetNumericSettingValue( name, field );
    };
    // Whole seconds of the default, as the setting counts seconds.
    auto const spacing = [&]( char const* name, TimeDifference& field ) {
        field = settings.GetTimeDifferenceSettingValue( name, Nearby<unsigned>( field.Seconds() ),
                                                        TimeDifference( 1.0 ) );
    };
    number( "value_system_threshold", controls.valueThreshold );
    number( "correlation_decision_haste", controls.correlationDecisionHaste );
    number( "correlation_volume_multiplier", controls.correlationVolumeMultiplier );
    number( "prevalence_decision_haste", controls.prevalenceDecisionHaste );
    number( "prevalence_volume_multiplier", controls.prevalenceVolumeMultiplier );
    number( "prevalence_required_confidence", controls.prevalenceRequiredConfidence );
    number( "correlation_required_confidence", controls.correlationRequiredConfidence );
    number( "correlation_threshold_multiplier", controls.correlationThresholdMultiplier );
    number( "miscorrelation_threshold", controls.miscorrelationThreshold );
    controls.leastReportablePrevalenceSample = settings.GetUInt32SettingValue(
        "prevalence_least_reportable_sample", defaults.leastReportablePrevalenceSample );
    controls.leastReportableImplicationSample = settings.GetUInt32SettingValue(
        "correlation_least_reportable_sample", defaults.leastReportableImplicationSample );
    number( "too_prevalent_to_try_correlations", controls.tooPrevalentToTryCorrelations );
    number( "minimum_prevalence_messages_per_event", controls.minimumPrevalenceMessagesPerEvent );
    number( "correlation_groups_per_prevalence_message",
            controls.correlationGroupsPerPrevalenceMessage );
    number( "average_distance_to_sibling", controls.averageDistanceToSiblingSpawn );
    number( "minimum_event_count", controls.minimumEventCount );
    spacing( "message_group_spacing", controls.messageGroupSpacing );
    spacing( "sibling_message_spacing", controls.siblingMessageSpacing );
    valueSystem.SetVolumeControls( controls );
}

void SQLControlMessagePusher::GetSettings( ClientSettings& settings, bool serverSettings ) {
    for ( SystemSetting const& setting : GetGlobalSettingsCache().GetSettings( true ) ) {
        if ( setting.value_system_flag || setting.server_setting_flag != serverSettings ) {
            continue;
        }
        std::string name = setting.name;
        RemoveHTMLEscapes( name );
        if ( setting.valueType ) {
            std::string text = setting.GetText( "" );
            RemoveHTMLEscapes( text );
            settings.SetSetting( name, text, setting.override_flag );
        } else {
            settings.SetSetting( name, Nearby<unsigned>( setting.GetNumber( 0 ) ),
                                 setting.override_flag );
        }
    }
}

void SQLControlMessagePusher::GetClientSettings( ClientSettings& settings ) {
    GetSettings( settings, false );
}

void SQLControlMessagePusher::GetServerSettings( ClientSettings& settings ) {
    GetSettings( settings, true );
}

void SQLControlMessagePusher::GetGeneralValues( SAConnection& connection, ValueSystem& valueSystem ) {
    SACommand command( &connection, GeneralValuesQuery().Get( connection ) );
    command.Execute();
    while ( command.FetchNext() ) {
        EventID const event{ static_cast<std::uint32_t>( command.Field( "w" ).asULong() ), 0 };
        valueSystem.SetEventValue( event, command.Field( "weight" ).asDouble() );
    }
}

void SQLControlMessagePusher::GetSpecificValues( SAConnection& connection, ValueSystem& valueSystem ) {
    SACommand command( &connection, SpecificValuesQuery().Get( connection ) );
    command.Execute();
    while ( command.FetchNext() ) {
        EventID const event{ static_cast<std::uint32_t>( command.Field( "w" ).asULong() ),
                             static_cast<std::uint32_t>( command.Field( "h" ).asULong() ) };
        valueSystem.SetEventValue( event, command.Field( "weight" ).asDouble() );
    }
}

void SQLControlMessagePusher::PushControlMessages( bool force, StopInterface& stop ) {
    if ( stop.IsStopped() ) {
        return;
    }
    ValueSystem fresh;
    GetVolumeControls( fresh );
    ClientSettings freshClient;
    ClientSettings freshServer;
    GetClientSettings( freshClient );
    GetServerSettings( freshServer );
    {
        DatabaseConnectionPool::Connection connector = m_pool.GetConection();
        MutexLock const lock = LockMutex( connector->GetMutex() );
        SQLQueryRetry::ExecuteLocked<void>( *connector, lock, [&]( SAConnection& connection ) {
            GetGeneralValues( connection, fresh );
        } );
    }
    if ( stop.IsStopped() ) {
        return;
    }
    {
        MutexLock const lock = LockMutex( *m_mutex );
        m_serverSettings = freshServer;
    }
    if ( stop.IsStopped() ) {
        return;
    }
    bool first = false;
    {
        MutexLock const lock = LockMutex( *m_mutex );
        first = m_firstPush;
        m_firstPush = false;
    }
    if ( first || force ) {
        // The first push installs under one hold of the (recursive) lock, so no reader sees it
        // half done; a forced one lets readers in between.
        MutexLock const hold = first ? LockMutex( *m_mutex ) : MutexLock();
        {
            MutexLock const lock = LockMutex( *m_mutex );
            m_valueSystem.SetVolumeControls( fresh.GetVolumeControls() );
        }
        {
            MutexLock const lock = LockMutex( *m_mutex );
            std::swap( m_clientSettings, freshClient );
        }
        for ( auto const& [event, value] : fresh.EventValues() ) {
            MutexLock const lock = LockMutex( *m_mutex );
            m_valueSystem.SetEventValue( event, value );
        }
        return;
    }
    ValueSystem current;
    CopyValueSystem( current );
    if ( !( fresh.GetVolumeControls() == current.GetVolumeControls() ) ) {
        MutexLock const lock = LockMutex( *m_mutex );
        m_valueSystem.SetVolumeControls( fresh.GetVolumeControls() );
    }
    {
        MutexLock const lock = LockMutex( *m_mutex );
        std::swap( m_clientSettings, freshClient );
    }
    for ( auto const& [event, value] : fresh.EventValues() ) {
        auto const found = current.EventValues().find( event );
        if ( found != current.EventValues().end() && found->second == value ) {
            continue;
        }
        MutexLock const lock = LockMutex( *m_mutex );
        m_valueSystem.SetEventValue( event, value );
    }
}

void SQLControlMessagePusher::CopyValueSystem( ValueSystem& valueSystem ) {
    MutexLock const lock = LockMutex( *m_mutex );
    valueSystem = m_valueSystem;
}

void SQLControlMessagePusher::CopyClientSettings( ClientSettings& settings ) {
    MutexLock const lock = LockMutex( *m_mutex );
    settings = m_clientSettings;
}

void SQLControlMessagePusher::CopyServerSettings( ClientSettings& settings ) {
    MutexLock const lock = LockMutex( *m_mutex );
    settings = m_serverSettings;
}

Owned<AuthenticationCreator*, DisposeByDeleting> SQLControlMessagePusher::MakeSigner() {
    MutexLock const lock = LockMutex( *m_mutex );
    return Owned<AuthenticationCreator*, DisposeByDeleting>( m_signingKey.NewSigner( GetProtocol314Hash() ) );
}

Owned<AuthenticationCreator*, DisposeByDeleting> SQLControlMessagePusher::MakeContentSigner() {
    MutexLock const lock = LockMutex( *m_mutex );
    return Owned<AuthenticationCreator*, DisposeByDeleting>(
        m_contentSigningKey.NewSigner( GetProtocol314Hash() ) );
}

void SQLControlMessagePusher::CheckBaton( NetworkConfig& networkConfig, StopInterface& ) {
    bool baton = false;
    try {
        std::string const serverName = networkConfig.serverName.Get();
        DatabaseConnectionPool::Connection connector = m_pool.GetConection();
        MutexLock const lock = LockMutex( connector->GetMutex() );
        baton = SQLQueryRetry::ExecuteLocked<bool>( *connector, lock, [&]( SAConnection& connection ) {
            SACommand command( &connection, BatonQuery().Get( connection ) );
            command.Param( "server_name" ).setAsString() = serverName;
            command.Execute();
            bool answer = false;
            while ( command.FetchNext() ) {
                answer = command.Field( "baton_flag" ).asBool();
            }
            return answer;
        } );
    } catch ( ... ) {
        KORVEL_LOG( 0, "Failed to query database for baton flag. " << WhatOfCaughtException() << std::endl );
        baton = false;
    }
    networkConfig.clusterBatonHeld.Set( baton );
}

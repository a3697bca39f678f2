// SOAPServerJobs.cpp - the API server's periodic jobs and its diagnostics records.

#include <ostream>

#include "Foundation/Exceptions.h"
#include "Foundation/LogStream.h"
#include "Foundation/ServerDiagnosticData.h"
#include "Logging/ServerDiagnostics.h"
#include "Network/StreamPumpFactory.h"
#include "Runtime/ReadWriteLock.h"
#include "Runtime/StopInterface.h"
#include "SOAP/Server/SOAPServer.h"
#include "SOAP/Server/SOAPSettings.h"
#include "Server/Strings/SQLStringHashes.h"

namespace {

// The report of a job pass that ended in an exception: "<job>:<line>: Exception Occurred: text".
void ReportJobException( char const* job, int line ) {
    KORVEL_LOG( 10, job << ":" << line << ": Exception Occurred: " << WhatOfCaughtException() );
}

char const* TrueFalse( bool value ) {
    return value ? "true" : "false";
}

}  // namespace

void SOAPServer::RegisterDiagnostics() {
    using Data = ServerDiagnosticData;
    ServerDiagnostics& d = m_serverDiagnostics;
    d.RegisterHandler( "Group Cache",
                       [this]( Data& data ) { m_groupDataCache.GetDiagnostics( data ); } );
    d.RegisterHandler( "String Cache",
                       [this]( Data& data ) { m_stringHashes.GetDiagnostics( data ); } );
    d.RegisterHandler( "Sensor Cache",
                       [this]( Data& data ) { m_sensorCache.GetDiagnostics( data ); } );
    d.RegisterHandler( "Authenticator",
                       [this]( Data& data ) { m_authenticator.GetDiagnostics( data ); } );
    d.RegisterHandler( "Package Cache",
                       [this]( Data& data ) { m_packageCache.GetDiagnostics( data ); } );
    d.RegisterHandler( "SOAP Snapshots",
                       [this]( Data& data ) { m_requestCache.GetDiagnostics( data ); } );
    d.RegisterHandler( "Question History",
                       [this]( Data& data ) { m_questionHistoryCache.GetDiagnostics( data ); } );
    d.RegisterHandler( "Active Question Cache",
                       [this]( Data& data ) { m_activeQuestionCache.GetDiagnostics( data ); } );
    d.RegisterHandler( "Action History Cache",
                       [this]( Data& data ) { m_actionHistoryCache.GetDiagnostics( data ); } );
    d.RegisterHandler( "Module Cache",
                       [this]( Data& data ) { m_pluginCache.GetDiagnostics( data ); } );
    d.RegisterHandler( "SOAP Timing", [this]( Data& data ) { GetTimingDiagnostics( data ); } );
    d.RegisterHandler( "System Status Cache",
                       [this]( Data& data ) { m_systemStatusCache.GetDiagnostics( data ); } );
    d.RegisterHandler( "HTTP File Cache",
                       [this]( Data& data ) { m_fileRequestHandler.GetDiagnostics( data ); } );
    d.RegisterHandler( "API Lockout",
                       [this]( Data& data ) { m_bruteForceLock.GetDiagnostics( data ); } );
    d.RegisterBatchHandler(
        [this]( std::vector<Data>& records ) { GetVerboseDiagnostics( records ); } );
}

void SOAPServer::GetDiagnostics( ServerDiagnosticData& data ) {
    {
        MutexLock const lock = LockMutex( *m_acceptMutex );
        data.AddKeyValue( "SOAP Handlers", m_readyHandlers.Count() );
        data.AddKeyValue( "SOAP Busy Handlers", m_activeHandlers.Count() );
        data.AddKeyValue( "Connections", m_streamPumpFactory.GetConnectionCount() );
        data.AddKeyValue( "Use Compression", TrueFalse( m_useCompression ) );
        data.AddKeyValue( "Using IPv6", TrueFalse( m_useIPv6 ) );
        std::string reset;
        try {
            std::ostringstream text;
            text << m_lastResetTime;
            reset = text.str();
        } catch ( ... ) {
        }
        data.AddKeyValue( "Last Reset", reset );
    }
    data.AddKeyValue( "Using NTLM", TrueFalse( GetSOAPUseNTLM( m_settingsCache ) ) );
    data.AddKeyValue( "Using Keep-Alive", TrueFalse( GetSOAPKeepAlive( m_settingsCache ) ) );
    if ( !IsLoaded() ) {
        data.AddKeyValue( "User Cache Loaded", TrueFalse( m_userCache.IsLoaded() ) );
        data.AddKeyValue( "Group Cache Loaded", TrueFalse( m_groupDataCache.IsLoaded() ) );
        data.AddKeyValue( "Sensor Cache Loaded", TrueFalse( m_sensorCache.IsLoaded() ) );
        data.AddKeyValue( "System Cache Loaded", TrueFalse( m_systemStatusCache.IsLoaded() ) );
        data.AddKeyValue( "Package Cache Loaded", TrueFalse( m_packageCache.IsLoaded() ) );
    }
    m_jobQueue.GetDiagnostics( data );
}

void SOAPServer::AddProcessingTimeMetric( std::string const& name, unsigned milliseconds ) {
    WriteLock const lock = LockForWriting( *m_processingTimesLock );
    m_processingTimes[name].push_back( milliseconds );
}

void SOAPServer::GetTimingDiagnostics( ServerDiagnosticData& data ) {
    std::map<std::string, std::vector<std::uint32_t>> times;
    {
        ReadLock const lock = LockForReading( *m_processingTimesLock );
        times = m_processingTimes;
    }
    for ( auto const& [name, samples] : times ) {
        if ( samples.empty() ) {
            continue;
        }
        std::uint32_t sum = 0;
        for ( std::uint32_t sample : samples ) {
            sum += sample;
        }
        auto const count = static_cast<std::uint32_t>( samples.size() );
        data.AddKeyValue( "Timing: " + name, "Average " + std::to_string( sum / count ) +
                                                 "ms, Count: " + std::to_string( count ) +
                                                 ", Last: " + std::to_string( samples.back() ) +
                                                 "ms" );
    }
}

void SOAPServer::GetVerboseDiagnostics( std::vector<ServerDiagnosticData>& ) {}

void SOAPServer::RunAuthenticatorRefresh( StopInterface& ) {
    try {
        KORVEL_LOG( 90, "SOAPServer refreshing auth cache." );
        KORVEL_LOG( 90, "SOAPServer updating auth cache." );
        KORVEL_LOG( 90, "SOAPServer refreshing auth caches complete." );
    } catch ( ... ) {
        ReportJobException( "RunAuthenticatorRefresh", __LINE__ );
    }
}

void SOAPServer::RunUserCacheRefresh( StopInterface& ) {
    try {
        KORVEL_LOG( 90, "SOAPServer refreshing user cache." );
        m_userCache.Refresh();
        KORVEL_LOG( 90, "SOAPServer refreshing user cache complete." );
    } catch ( ... ) {
        ReportJobException( "RunUserCacheRefresh", __LINE__ );
    }
}

void SOAPServer::RunSystemStatusSave( StopInterface& ) {
    try {
        m_systemStatusCache.Save();
    } catch ( ... ) {
        ReportJobException( "RunSystemStatusSave", __LINE__ );
    }
}

void SOAPServer::UpdatePreviewSensors( StopInterface& stop ) {
    try {
        KORVEL_LOG( 90, "SOAPServer updating preview sensors." );
        if ( !stop.IsStopped() ) {
            m_sensorCache.UpdatePreviewSensors();
        }
        KORVEL_LOG( 90, "SOAPServer done updating preview sensors." );
    } catch ( ... ) {
        ReportJobException( "UpdatePreviewSensors", __LINE__ );
    }
}

void SOAPServer::RunSavedActionCacheRefresh( StopInterface& stop ) {
    try {
        KORVEL_LOG( 90, "SOAPServer refreshing saved actions." );
        if ( !stop.IsStopped() ) {
            m_savedActionCache.Refresh();
        }
        KORVEL_LOG( 90, "SOAPServer refreshing saved action cache complete." );
    } catch ( ... ) {
        ReportJobException( "RunSavedActionCacheRefresh", __LINE__ );
    }
}

// Catches nothing: the job thread reports what escapes.
void SOAPServer::RunActionHistoryCacheRefresh( StopInterface& stop ) {
    KORVEL_LOG( 90, "SOAPServer refreshing action history cache." );
    if ( !stop.IsStopped() ) {
        if ( !m_userCache.IsLoaded() ) {
            m_userCache.Refresh();
        }
        if ( !m_userCache.IsLoaded() ) {
            KORVEL_LOG( 90,
                        "SOAPServer abort refreshing action history cache because user "
                        "cache is not loaded." );
            return;
        }
        m_actionHistoryCache.Refresh();
    }
    KORVEL_LOG( 90, "SOAPServer refreshing action history cache complete." );
}

void SOAPServer::RunRequestCacheCleanup( StopInterface& ) {
    try {
        m_requestCache.CleanSnapshots();
        CleanHandlers( false );
    } catch ( ... ) {
        ReportJobException( "RunRequestCacheCleanup", __LINE__ );
    }
}

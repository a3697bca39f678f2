// RunRegistration.cpp - registration from the running client and the download manager's feed.

#include "Client/RunRegistration.h"

#include <exception>

#include "Client/ActionManager.h"
#include "Client/SOAP/ClientSOAPServer.h"
#include "Client/Downloads/DownloadManager.h"
#include "Client/NetworkConfigHandlers.h"
#include "Client/PeriodicChecks.h"
#include "Client/Questions/NodeProcessingContext.h"
#include "Client/ReceivedMessageSchedule.h"
#include "Client/Registration.h"
#include "Client/SenderService.h"
#include "Client/Sensors/PollingSensorGroup.h"
#include "Foundation/Exceptions.h"
#include "Foundation/LogStream.h"
#include "Runtime/Clock.h"
#include "Runtime/StopEvent.h"
#include "Topology/DatagramOnStreamAcceptor.h"
#include "Topology/NetworkConfig.h"

namespace {

// A failed exchange: the addresses it may have changed go back, and one more failure counts.
void RegistrationFailed( NetworkConfig& config ) {
    config.RevertAddresses();
    config.SetRegistrationFailureFlag( true );
}

// A failure that only a new run can mend: the run stops and the stop check comes back at once.
bool StopAfterFailedRegistration( NetworkConfig& config,
                                  StopInterface& runStop,
                                  char const* failure,
                                  char const* scheduled ) {
    KORVEL_LOG( 0, failure << std::endl );
    RegistrationFailed( config );
    runStop.RequestStop();
    KORVEL_LOG( 10, scheduled << std::endl );
    return false;
}

}  // namespace

bool RegisterFromRun( RunRegistrationServices& services,
                      NetworkConfig& config,
                      StopInterface& runStop,
                      bool sensorHashSetPending,
                      TimeDifference& nextDelay ) {
    KORVEL_LOG( 40, "Time For Registration "
                        << ( sensorHashSetPending ? "SensorHashSet is Pending" : "(sensors clean)" )
                        << std::endl );
    try {
        KORVEL_LOG( 40, "Try to download netConfig from ReportServer" << std::endl );
        services.DownloadNetConfig();
        config.SetRegistrationCount( config.GetRegistrationCount() + 1 );
        std::string const script = services.GetServerNameScript();
        if ( !script.empty() ) {
            config.serverNameScript.Set( script );
        }
        try {
            services.RefreshConfiguration();
        } catch ( ... ) {
        }
        RegistrationReplyContent const reply = services.ScheduleReply();
        if ( reply.actions ) {
            nextDelay = TimeDifference( 1 );
        }
        config.SetRegistrationFailureFlag( false );
        try {
            services.RefreshAfterRegistration();
        } catch ( ... ) {
            KORVEL_LOG( 0, "Unable to Refresh Configuration(2)." << std::endl );
        }
        if ( runStop.IsStopped() ) {
            KORVEL_LOG( 10, "Stop Flag detected after registration, schedule stopper right away."
                                << std::endl );
            return false;
        }
        if ( ClockDriftRequiresReset( services.GetClockDrift(),
                                      config.maxClockDriftInMinutes.Get() ) ) {
            runStop.RequestStop();
        }
        if ( !reply.sensors ) {
            services.SetSyncCompleted();
        }
    } catch ( NetConfigBadVersion const& ) {
        return StopAfterFailedRegistration( config, runStop,
                                            "NetConfigBadVersion thrown from DownloadNetConfig.",
                                            "schedule stopper right away." );
    } catch ( NetConfigResetRequired const& ) {
        return StopAfterFailedRegistration( config, runStop,
                                            "NetConfigResetRequired exception, requesting reset.",
                                            "schedule stopper right away(2)." );
    } catch ( BasicException const& e ) {
        KORVEL_LOG(
            0, "BasicException: (" << e.what() << ") thrown from DownloadNetConfig." << std::endl );
        RegistrationFailed( config );
    } catch ( std::exception const& e ) {
        KORVEL_LOG( 0, "Exception: " << e.what() << " thrown from DownloadNetConfig" << std::endl );
        RegistrationFailed( config );
    } catch ( ... ) {
        KORVEL_LOG( 0, "Exception: unknown exception thrown from DownloadNetConfig" << std::endl );
        RegistrationFailed( config );
    }
    return true;
}

void ClientRunRegistration::DownloadNetConfig() {
    m_handlers.DownloadNetConfig(
        true, true, m_context.GetHighestQuestionIDSeen(), m_context.GetHighestActionIDSeen(),
        m_context.GetHighestActionStopIDSeen(), m_context.GetHighestSensorStatsIDSeen(),
        m_sensors.GetNextSensorHashSet() );
}

std::string ClientRunRegistration::GetServerNameScript() {
    return m_handlers.GetServerNameScript();
}

void ClientRunRegistration::RefreshConfiguration() {
    m_service.RefreshConfiguration( m_runStop );
}

RegistrationReplyContent ClientRunRegistration::ScheduleReply() {
    m_context.SetHighestQuestionIDSeen( m_handlers.GetLowestActiveQuestionId() );
    m_context.SetHighestActionIDSeen( m_handlers.GetLowestActiveActionId() );
    m_context.SetHighestActionStopIDSeen( m_handlers.GetLowestActiveActionStopId() );
    m_context.SetServerLowestStatsID( m_handlers.GetLowestActiveStatsId() );
    m_schedule.ScheduleQueryMessages( m_handlers.ReceivedQuestions(), m_random );
    m_schedule.ScheduleSensorMessages( m_handlers.ReceivedSensors(),
                                       m_handlers.ReceivedSensorHashes() );
    m_schedule.ScheduleCorrelationMessages( m_handlers.ReceivedCorrelations() );
    m_schedule.ScheduleStringRetryMessages( m_handlers.ReceivedStringRetries() );
    m_schedule.ScheduleActionMessages( m_handlers.ReceivedActions() );
    m_schedule.ScheduleActionStopMessages( m_handlers.ReceivedActionStops() );
    RegistrationReplyContent content;
    content.actions = !m_handlers.ReceivedActions().empty();
    content.sensors =
        !m_handlers.ReceivedSensors().empty() || !m_handlers.ReceivedSensorHashes().empty();
    return content;
}

void ClientRunRegistration::RefreshAfterRegistration() {
    m_refreshRun();
    m_soapServer.SetUseHostWhitelist( m_config.enableClientSOAPHostWhitelist.Get() );
    m_soapServer.SetRejectOriginHeader( m_config.rejectClientSOAPOriginHeader.Get() );
}

TimeDifference ClientRunRegistration::GetClockDrift() {
    return m_handlers.GetClockDrift();
}

void ClientRunRegistration::SetSyncCompleted() {
    m_sensors.SetSyncCompletedFlag( true );
}

void FeedDownloadManager( DownloadManager& downloads,
                          ActionManager& actions,
                          NetworkConfig const& config,
                          DatagramOnStreamAcceptor const& acceptor,
                          Clock& clock ) {
    AbsoluteTime const now = clock.Now();
    downloads.SetChunksInFullDataSet( config.totalFileChunkCount.Get() );
    downloads.SetChunksInHotDataSet( config.hotFileChunkCount.Get() );
    downloads.SetClientCacheLimitInBytes( config.CalculateClientFullCacheLimitInBytes(),
                                          config.CalculateClientHotCacheLimitInBytes() );
    downloads.SetFilesWanted( actions.GetFilesWanted(), now, acceptor.GetLastPeerReceiveTime() );
}

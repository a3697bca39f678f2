// RunRegistration.h - the running client's registration with its server when it is due, and the
// stop check's feed of the download manager.

#pragma once

#include <functional>
#include <string>
#include <utility>

#include "Runtime/TimeDifference.h"

class ActionManager;
class Clock;
class ClientSOAPServer;
class DatagramOnStreamAcceptor;
class DownloadManager;
class NetworkConfig;
class NetworkConfigHandlers;
class NodeProcessingContext;
class PollingSensorGroup;
class Pseudorandomizer;
class ReceivedMessageSchedule;
class SenderService;
class StopEvent;
class StopInterface;

// What the reply of a registration held that changes the run's next steps.
struct RegistrationReplyContent {
    bool actions = false;
    bool sensors = false;
};

// What a registration from the running client reaches; the run wires it to its handlers and
// components, tests to fakes. Everything is called on the loop's thread.
class RunRegistrationServices {
public:
    virtual ~RunRegistrationServices() = default;

    // One exchange, with the node's highest ids seen and the next sensor hash set; throws the
    // failures of the exchange.
    virtual void DownloadNetConfig() = 0;
    // The server-name script of the last reply; empty when it held none.
    virtual std::string GetServerNameScript() = 0;
    virtual void RefreshConfiguration() = 0;
    // Hands the reply's ids to the node and queues its questions, sensors, correlations and
    // actions on the schedule.
    virtual RegistrationReplyContent ScheduleReply() = 0;
    // Refreshes the configuration and the local SOAP server's settings.
    virtual void RefreshAfterRegistration() = 0;
    // Local wall time minus the server's when its reply ended.
    virtual TimeDifference GetClockDrift() = 0;
    virtual void SetSyncCompleted() = 0;
};

// Registers once, as the stop check does when registration is due: counts it, takes the reply,
// clears the failure flag and checks the clock drift; a failure reverts the addresses and counts
// one more failure. Returns false when the stop check must run again at once (the run is
// stopping); a reply with actions sets nextDelay to 1 s.
bool RegisterFromRun( RunRegistrationServices& services,
                      NetworkConfig& config,
                      StopInterface& runStop,
                      bool sensorHashSetPending,
                      TimeDifference& nextDelay );

// The registration over the run's real handlers and components.
class ClientRunRegistration : public RunRegistrationServices {
public:
    ClientRunRegistration( NetworkConfigHandlers& handlers,
                           ReceivedMessageSchedule& schedule,
                           SenderService& service,
                           StopEvent& runStop,
                           NetworkConfig& config,
                           NodeProcessingContext& context,
                           PollingSensorGroup& sensors,
                           ClientSOAPServer& soapServer,
                           Pseudorandomizer& random,
                           std::function<void()> refreshRun )
        : m_handlers( handlers ),
          m_schedule( schedule ),
          m_service( service ),
          m_runStop( runStop ),
          m_config( config ),
          m_context( context ),
          m_sensors( sensors ),
          m_soapServer( soapServer ),
          m_random( random ),
          m_refreshRun( std::move( refreshRun ) ) {}

    void DownloadNetConfig() override;
    std::string GetServerNameScript() override;
    void RefreshConfiguration() override;
    RegistrationReplyContent ScheduleReply() override;
    void RefreshAfterRegistration() override;
    TimeDifference GetClockDrift() override;
    void SetSyncCompleted() override;

private:
    NetworkConfigHandlers& m_handlers;
    ReceivedMessageSchedule& m_schedule;
    SenderService& m_service;
    StopEvent& m_runStop;
    NetworkConfig& m_config;
    NodeProcessingContext& m_context;
    PollingSensorGroup& m_sensors;
    ClientSOAPServer& m_soapServer;
    Pseudorandomizer& m_random;
    // The stop check's own refresh: the service's settings and what follows them in the run.
    std::function<void()> m_refreshRun;
};

// Hands the download manager the chunk counts, cache limits and wanted files of this pass.
void FeedDownloadManager( DownloadManager& downloads,
                          ActionManager& actions,
                          NetworkConfig const& config,
                          DatagramOnStreamAcceptor const& acceptor,
                          Clock& clock );

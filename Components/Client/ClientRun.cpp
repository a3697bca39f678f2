// ClientRun.cpp - the client run: building, the main loop, the periodic checks and the stops.

#include "Client/ClientRun.h"

#include <exception>
#include <functional>
#include <optional>

#include "Client/ActionManager.h"
#include "Client/ClientNodeOutput.h"
#include "Client/ClientNodeServices.h"
#include "Client/ClientRunComponents.h"
#include "Client/SOAP/ClientSOAPServer.h"
#include "Client/ClientSettingsApplier.h"
#include "Client/Downloads/DownloadManager.h"
#include "Client/NetworkConfigHandlers.h"
#include "Client/NodeOutput.h"
#include "Client/PeriodicChecks.h"
#include "Client/Questions/GlobalKnowledge.h"
#include "Client/Questions/NodeCollection.h"
#include "Client/Questions/NodeProcessingContext.h"
#include "Client/Questions/Observations.h"
#include "Client/Questions/StringReporter.h"
#include "Client/Questions/ValueSystem.h"
#include "Client/ReceivedMessageSchedule.h"
#include "Client/RunRegistration.h"
#include "Client/SenderService.h"
#include "Client/TopologyKeepAliveLinks.h"
#include "Client/Sensors/PollingSensorGroup.h"
#include "Client/Sensors/QuestionSensorGroup.h"
#include "Cryptosystem/CachingSignatureVerifier.h"
#include "Foundation/Exceptions.h"
#include "Foundation/LogStream.h"
#include "Messages/AuthenticatedMessageDemultiplexer.h"
#include "Messages/MessageDemultiplexer.h"
#include "Network/ClientAddress.h"
#include "Network/ConnectionAcceptingPump.h"
#include "Network/SocketAddress.h"
#include "Network/StreamAdapters.h"
#include "Runtime/Clock.h"
#include "Runtime/MainWorkSchedule.h"
#include "Runtime/MutexGuarded.h"
#include "Runtime/Pseudorandomizer.h"
#include "Runtime/StopEvent.h"
#include "Runtime/Thread.h"
#include "Runtime/ThreadModel.h"
#include "Topology/DatagramOnStreamAcceptor.h"
#include "Topology/NetworkConfig.h"
#include "Topology/Topology.h"

namespace {

constexpr unsigned ACCEPT_BACKLOG = 1024;
constexpr TimeDifference FIRST_CHECK_DELAY = 5;
constexpr TimeDifference CHECK_INTERVAL = 5;
constexpr TimeDifference QUIT_CHECK_INTERVAL = 1;

// The run state lives for the process, as the periodic checks of every run share it.
ClientRunState& TheClientRunState() {
    static ClientRunState state;
    return state;
}

// Peers connect to the listen port on any of the node's IPv4 addresses.
SocketAddress ListenAddress( NetworkConfig const& config ) {
    return Posix::MakeIP4SocketAddress( 0u, static_cast<unsigned short>( config.GetListenPort() ) );
}

// The topology and the acceptor keep no record of their own: the run records each request in the
// components' record before making it, beside the stand-ins' own entries.
void Recorded( ComponentRecord& record, char const* operation, std::function<void()> const& step ) {
    record.Call( operation );
    step();
}

void StopAcceptorFactory( StopCheckArgs& args ) {
    Recorded( args.record, "DatagramOnStreamAcceptor::StopFactory",
              [&] { args.acceptor.StopFactory(); } );
}

void StopAcceptorReflector( StopCheckArgs& args ) {
    Recorded( args.record, "DatagramOnStreamAcceptor::StopReflector",
              [&] { args.acceptor.StopReflector(); } );
}

void StartAcceptingPump( ConnectionAcceptingPump& pump,
                         DatagramOnStreamAcceptor& acceptor,
                         SocketAddress const& address ) {
    pump.Start(
        address,
        [&acceptor]( SocketAddress const& from, OwnedStreamSocket socket ) {
            return acceptor.Accept( from, std::move( socket ) );
        },
        ACCEPT_BACKLOG );
}

void CopyGlobalKnowledge( NetworkConfig const& config, GlobalKnowledge& knowledge ) {
    knowledge.globalNodeCount = config.GetGlobalNodeCount();
    knowledge.nodeCountThreshold = config.GetNodeCountThreshold();
    knowledge.actionLockFlag = config.GetActionLockFlag();
    knowledge.questionLockFlag = config.GetQuestionLockFlag();
    knowledge.randomSensorDelay = config.randomSensorDelayInSeconds.Get();
    knowledge.maxAgeMultiplier = config.maxAgeMultiplier.Get();
    knowledge.allQuestionsRequireSignature = config.allQuestionsRequireSignatureFlag.Get();
    knowledge.parameterQuestionsRequireSignature =
        config.parameterQuestionsRequireSignatureFlag.Get();
}

// Question processing checks signed questions on the main schedule with the verifier the
// authenticated demultiplexer shares with the connections' threads, under its lock. Without one
// no signature is valid.
class SharedSignatureVerifier : public AuthenticationVerifier {
public:
    explicit SharedSignatureVerifier( MutexGuarded<CachingSignatureVerifier>* shared )
        : m_shared( shared ) {}

    void Verify( Range<std::uint8_t const*> token, Range<std::uint8_t const*> message ) override {
        if ( m_shared == nullptr ) {
            throw CachingSignatureVerifier::NoPublicKey();
        }
        m_shared->Lock()->Verify( token, message );
    }

    using AuthenticationVerifier::Verify;

private:
    MutexGuarded<CachingSignatureVerifier>* m_shared;
};

// Runs one step of a stop sequence; a failure is logged and passed over.
void StopStep( char const* announcement, char const* failure, std::function<void()> const& step ) {
    KORVEL_LOG( 10, announcement << std::endl );
    try {
        step();
    } catch ( ... ) {
        KORVEL_LOG( 0, failure << std::endl );
    }
}

WorkReply CheckStopper( WorkEvent const& event, MainWorkSchedule& schedule, StopCheckArgs& args );

ScheduledItem StopCheckItem( MainWorkSchedule& schedule, StopCheckArgs& args, MonotonicTime when ) {
    return ScheduledItem(
        [&schedule, &args]( WorkEvent const& event ) {
            return CheckStopper( event, schedule, args );
        },
        when, 0 );
}

WorkReply StopCheckAfter( MainWorkSchedule& schedule,
                          StopCheckArgs& args,
                          WorkEvent const& event,
                          TimeDifference delay ) {
    WorkReply reply;
    reply += StopCheckItem( schedule, args, event.monotonicNow + delay );
    return reply;
}

// Stops reception and generation of messages, then lets the loop drain for the shutdown delay.
WorkReply BeginQuitting( WorkEvent const& event, MainWorkSchedule& schedule, StopCheckArgs& args ) {
    if ( !args.runStop.IsStopped() ) {
        KORVEL_LOG( 0, "Calling RequestStop." << std::endl );
        args.runStop.RequestStop();
    }
    StopStep( "Stop Flag detected, stopping CA pump.",
              "Stop Flag detected, but Failed to stop CA pump.",
              [&] { args.acceptingPump.Stop(); } );
    StopStep( "Stop Flag detected, stopping stream pump factory.",
              "Stop Flag detected, but Failed to stop stream pump factory.",
              [&] { StopAcceptorFactory( args ); } );
    StopStep( "Stop Flag detected, stopping reflector.",
              "Stop Flag detected, but Failed to stop reflector.",
              [&] { StopAcceptorReflector( args ); } );
    StopStep( "Stop Flag detected, stopping Polling sensor thread.",
              "Stop Flag detected, but Failed to stop Polling sensor thread.",
              [&] { args.pollingSensorGroup.Stop(); } );
    KORVEL_LOG( 10,
                "Stopped all message reception/generation, process main thread for a short while "
                "to try and clear buffers, then quit the main thread."
                    << std::endl );
    args.state.quitStart = args.clock.NowMonotonic();
    args.state.quitting = true;
    return StopCheckAfter( schedule, args, event, QUIT_CHECK_INTERVAL );
}

WorkReply QuitDelay( WorkEvent const& event, MainWorkSchedule& schedule, StopCheckArgs& args ) {
    if ( !QuitDelayPassed( args.clock.NowMonotonic() - args.state.quitStart,
                           args.networkConfig.GetShutdownDelay(), schedule.IsReady(),
                           args.networkConfig.IsSendingBlocked() ) ) {
        return StopCheckAfter( schedule, args, event, QUIT_CHECK_INTERVAL );
    }
    return WorkReply{ true, {} };
}

// The service's settings again, and what follows them: the acceptor's connection time-out and
// the schedule's blocked limits. Throws what the refresh throws.
void RefreshRun( MainWorkSchedule& schedule, StopCheckArgs& args ) {
    NetworkConfig const& config = args.networkConfig;
    args.service.RefreshConfiguration( args.runStop );
    args.acceptor.SetReflectorConnectionTimeout( 3 * config.GetRegistrationInterval().Seconds() );
    schedule.SetBlockedSizeLimit( config.GetMessageBufferLimit() );
    schedule.SetBlockedTimeLimit( config.GetSendingIsBlockedThreshold() );
}

// The pass of a running client: listening, the accept errors and the configuration refresh.
// Registration, downloads and the node's questions join it with their components.
WorkReply NormalPass( WorkEvent const& event, MainWorkSchedule& schedule, StopCheckArgs& args ) {
    NetworkConfig& config = args.networkConfig;
    config.SetPeerAddress( NetworkConfig::LAST_PEER_SLOT, args.acceptor.GetLastPeerAddress() );
    config.SetPeerAddress( NetworkConfig::LAST_BACK_PEER_SLOT,
                           args.acceptor.GetLastBackPeerAddress() );
    if ( schedule.IsBlocked() ) {
        StopStep( "Sending appears to be blocked, stopping reflector.",
                  "Sending appears to be blocked, but Failed to stop reflector.",
                  [&] { StopAcceptorReflector( args ); } );
        StopStep( "Sending appears to be blocked, stopping Polling sensor thread.",
                  "Sending appears to be blocked, but Failed to stop DAZ sensor thread.",
                  [&] { args.pollingSensorGroup.Stop(); } );
    } else {
        if ( args.acceptingPump.IsStoppedFlag() ) {
            KORVEL_LOG( 10, "Sending appears to be unblocked, start CA pump." << std::endl );
            try {
                StartAcceptingPump( args.acceptingPump, args.acceptor, ListenAddress( config ) );
            } catch ( ... ) {
                KORVEL_LOG( 0,
                            "Sending appears to be unblocked, but Failed to start CA pump or "
                            "create listening socket. Request reset."
                                << std::endl );
                args.runStop.RequestStop();
            }
        }
        if ( args.pollingSensorGroup.IsStopped() ) {
            StopStep( "Sending appears to be unblocked, starting Polling sensor thread.",
                      "Sending appears to be unblocked, but Failed to start DAZ sensor thread.",
                      [&] { args.pollingSensorGroup.Start( args.context.Nodes() ); } );
        }
    }
    if ( args.acceptingPump.GetErrorFlag() ) {
        args.acceptingPump.ClearErrorFlag();
        if ( AcceptErrorsExceeded( args.state.acceptErrorCount ) ) {
            args.runStop.RequestStop();
        }
    }
    try {
        RefreshRun( schedule, args );
    } catch ( ... ) {
        KORVEL_LOG( 0, "Unable to Refresh Configuration." << std::endl );
    }
    args.actionManager.SetDistributeOverTimeInSeconds(
        config.minDistributeOverTimeInSeconds.Get() );
    FeedDownloadManager( args.downloadManager, args.actionManager, config, args.acceptor,
                         args.clock );
    TimeDifference delay =
        args.downloadManager.GetDirtyFlag() ? QUIT_CHECK_INTERVAL : CHECK_INTERVAL;
    bool const sensorsPending = args.pollingSensorGroup.HasSensorHashSetPending();
    if ( args.registration != nullptr &&
         ( config.IsTimeForRegistration( args.random ) || sensorsPending ) &&
         !RegisterFromRun( *args.registration, config, args.runStop, sensorsPending, delay ) ) {
        return StopCheckAfter( schedule, args, event, 0 );
    }
    if ( RegistrationFailuresExceeded( config.GetRegistrationFailureCount(),
                                       config.registrationFailureLimit.Get() ) ) {
        args.runStop.RequestStop();
        return StopCheckAfter( schedule, args, event, 0 );
    }
    DrawForceListen( config, args.random, args.clock.NowMonotonic(),
                     args.state.nextForceListenDraw );
    CopyGlobalKnowledge( config, args.context.Knowledge() );
    if ( !schedule.IsBlocked() ) {
        try {
            QuestionSensorGroup sensors( args.pollingSensorGroup );
            args.context.SendQuestionsWithDiffs( sensors );
        } catch ( ... ) {
            KORVEL_LOG( 0,
                        "SendQuestionWithDiffs threw an exception... ignoring, will try again "
                        "next time."
                            << std::endl );
        }
    }
    KORVEL_LOG( 90, "schedule next stopcheck for now + " << delay.Seconds() << " seconds" << std::endl );
    return StopCheckAfter( schedule, args, event, delay );
}

WorkReply CheckStopper( WorkEvent const& event, MainWorkSchedule& schedule, StopCheckArgs& args ) {
    KORVEL_LOG( 90, "CheckStopper" << std::endl );
    // Changed settings reach the local SOAP endpoint's next request.
    args.soapServer.ApplyRequestChecks( args.networkConfig.enableClientSOAPHostWhitelist.Get(),
                                        args.networkConfig.rejectClientSOAPOriginHeader.Get() );
    schedule.SetExternalBlockFlag( args.networkConfig.IsSendingBlocked() );
    NoteSendingBlocked( schedule.IsBlocked() );
    MonotonicTime const mono = args.clock.NowMonotonic();
    if ( args.state.firstCheck ) {
        args.state.firstCheck = false;
        args.state.nextActionStatusSave = mono;
        args.state.nextForceListenDraw = mono;
    }
    args.actionManager.SaveIfDirty();
    if ( mono > args.state.nextActionStatusSave ) {
        args.state.nextActionStatusSave =
            mono + args.networkConfig.GetCheckActionStatusDirtyInterval();
        args.actionManager.SaveStatusesIfDirty();
    }
    if ( event.flushing ) {
        if ( args.state.quitting ) {
            KORVEL_LOG( 10,
                        "Quit Flag and quitting flags detected, continue quitting." << std::endl );
            return WorkReply{ true, {} };
        }
        return BeginQuitting( event, schedule, args );
    }
    if ( args.state.quitting ) {
        return QuitDelay( event, schedule, args );
    }
    if ( args.runStop.IsStopped() || args.context.quitFlag ) {
        return BeginQuitting( event, schedule, args );
    }
    return NormalPass( event, schedule, args );
}

// Cleans the node store and the temporary sensors of expired questions, and comes back when it
// is next due; a failure ends the cleaning for the rest of the run.
WorkReply CleanNodes( WorkEvent const& event, StopCheckArgs& args ) {
    if ( event.flushing ) {
        return WorkReply{ true, {} };
    }
    try {
        args.pollingSensorGroup.DeleteExpiredTemporarySensors( args.clock.Now() );
        TimeDifference const delay =
            CleanNodeStore( args.context.Nodes(), args.networkConfig, args.clock.Now() );
        return event.AgainAt( event.monotonicNow + delay );
    } catch ( std::exception const& e ) {
        KORVEL_LOG( 0, "Error in CleanNodes: " << e.what() << std::endl );
    } catch ( ... ) {
        KORVEL_LOG( 0, "Error in CleanNodes: unknown exception" << std::endl );
    }
    return WorkReply();
}

void WaitForRunStop( MainWorkSchedule& schedule, StopCheckArgs& args ) {
    args.runStop.Wait();
    ScheduleStopCheck( schedule, args, 0 );
}

// The stops of the components after the loop, in their fixed order; also on an exception.
void StopComponents( ClientRunArguments const& a,
                     StopCheckArgs& args,
                     DownloadManager& downloads,
                     ActionManager& actions,
                     PollingSensorGroup& sensors ) {
    Recorded( args.record, "Topology::Stop", [&] { a.topology.Stop(); } );
    a.soapServer.Stop();
    a.acceptingPump.Stop();
    StopAcceptorFactory( args );
    StopAcceptorReflector( args );
    downloads.Stop();
    actions.Stop();
    sensors.Stop();
}

}  // namespace

void AcceptLimiter::SetAcceptor( DatagramOnStreamAcceptor* acceptor ) {
    std::lock_guard<std::mutex> lock( m_mutex );
    m_acceptor = acceptor;
}

bool AcceptLimiter::operator()() {
    std::lock_guard<std::mutex> lock( m_mutex );
    return m_acceptor != nullptr && m_acceptor->LimitConnections();
}

void ScheduleStopCheck( MainWorkSchedule& schedule, StopCheckArgs& args, TimeDifference delay ) {
    schedule.Push( StopCheckItem( schedule, args, args.clock.NowMonotonic() + delay ) );
}

void ScheduleKeepAliveCheck( MainWorkSchedule& schedule,
                             StopCheckArgs& args,
                             TimeDifference delay ) {
    schedule.PushAfter(
        delay, [&args]( WorkEvent const& event ) { return CheckKeepAlive( event, args ); }, 0 );
}

void ScheduleCleaning( MainWorkSchedule& schedule, StopCheckArgs& args, TimeDifference delay ) {
    schedule.PushAfter(
        delay, [&args]( WorkEvent const& event ) { return CleanNodes( event, args ); }, 0 );
}

void ScheduleRegistrationReply( ReceivedMessageSchedule& received,
                                NetworkConfigHandlers const& reply,
                                Pseudorandomizer& random ) {
    received.ScheduleQueryMessages( reply.ReceivedQuestions(), random );
    received.ScheduleSensorMessages( reply.ReceivedSensors(), reply.ReceivedSensorHashes() );
    received.ScheduleCorrelationMessages( reply.ReceivedCorrelations() );
}

void RunKorvelClient( ClientRunArguments const& a ) {
    NetworkConfig& config = a.networkConfig;
    ClientRunComponentFactory& components = a.components;

    Pseudorandomizer random;
    random.Reset( a.seed );
    SharedSignatureVerifier verifier( a.verifier );
    GlobalKnowledge knowledge( a.clock, verifier );
    CopyGlobalKnowledge( config, knowledge );
    NodeOutput output( a.topology );
    ClientNodeOutput processingOutput( output );

    a.service.RefreshConfiguration( a.runStop );
    if ( a.runStop.IsStopped() ) {
        return;
    }

    MainWorkSchedule schedule( a.clock, a.threadModel, config.GetMessageBufferLimit(),
                               config.GetSendingIsBlockedThreshold(),
                               MainWorkSchedule::kNoCapacityLimit );
    // Received settings and thresholds go to the value system; the node's collection and string
    // reporter are the caller's unless it has none.
    std::unique_ptr<ValueSystem> ownValues;
    ValueSystem* values = a.values;
    if ( values == nullptr ) {
        ownValues = std::make_unique<ValueSystem>();
        values = ownValues.get();
    }
    std::unique_ptr<NodeCollection> ownNodes;
    NodeCollection* nodes = a.nodes;
    if ( nodes == nullptr ) {
        ownNodes = std::make_unique<NodeCollection>();
        nodes = ownNodes.get();
    }
    std::unique_ptr<StringReporterDatabase> ownStringDatabase;
    std::unique_ptr<StringReporter> ownStrings;
    StringReporter* strings = a.strings;
    if ( strings == nullptr ) {
        ownStringDatabase = StringReporterDatabase::New( ":memory:" );
        ownStrings = std::make_unique<StringReporter>( a.clock, *ownStringDatabase );
        strings = ownStrings.get();
    }
    NodeProcessingContext context( processingOutput, *nodes, knowledge, *values, random,
                                   *strings );
    std::unique_ptr<PollingSensorGroup> sensors = components.MakePollingSensorGroup(
        a, schedule,
        [&context]( WorkEvent const& event, std::vector<ObservationReport>& reports ) {
            context.ProcessObservationReports( event, reports );
        } );
    std::unique_ptr<ActionManager> actions = components.MakeActionManager( a );
    actions->SetDistributeOverTimeInSeconds( config.minDistributeOverTimeInSeconds.Get() );
    std::unique_ptr<DownloadManager> downloads = components.MakeDownloadManager( a, schedule );
    // The progress files the manager writes become the first node's download-status
    // observations.
    downloads->SetStatusesChangedHandler( [&context, &sensors]( AbsoluteTime now ) {
        NodeCollection& nodes = context.Nodes();
        if ( !nodes.NodeOrder().empty() ) {
            std::uint32_t const address = nodes.NodeOrder().front();
            sensors->GetDownloadStatuses( address, nodes.AddressToNode( address ), now );
        }
    } );
    if ( a.runStop.IsStopped() ) {
        return;
    }

    // Received messages become work on this run's schedule for its question processing; their
    // output goes out through the topology. The schedulers outlive both demultiplexers, the
    // signed one the plain one.
    ClientNodeServices services( context, *sensors );
    services.HandActionsTo( *actions, a.clock );
    ReceivedMessageSchedule received( schedule, config, *values, a.topology, a.topology, services,
                                      a.networkConfigHandlers );
    received.SetDownloadManager( downloads.get() );
    AuthenticatedMessageDemultiplexer authenticated( a.verifier );
    MessageDemultiplexer demultiplexer;
    AutoUnsafeDetachableStream stream( demultiplexer );
    std::unique_ptr<DatagramOnStreamAcceptor> acceptor =
        components.MakeAcceptor( a.clock, a.seed, a.threadModel, a.network, config, a.pumpFactory,
                                 a.factories, stream.GetStream(), a.runStop );
    acceptor->SetNetworkMultiplexer( a.networkMultiplexer );
    demultiplexer.SetForwarder( [&acceptor]( MessageLabel const& label,
                                             Range<std::uint8_t const*> datagram,
                                             MessageEndpoint& endpoint ) {
        return acceptor->ForwardHandler( label, datagram, endpoint );
    } );
    if ( config.acceptPeerReflectionFlag.Get() ) {
        demultiplexer.SetReflectionHandler( &a.topology.GetManager() );
    }

    // The listening pump and the topology outlive this run's acceptor: they reach it only while
    // the run holds it.
    struct AcceptorLinks {
        AcceptLimiter* limiter;
        Topology& topology;

        ~AcceptorLinks() {
            if ( limiter != nullptr ) {
                limiter->SetAcceptor( nullptr );
            }
            topology.GetManager().SetReflectorAcceptor( nullptr );
        }
    } acceptorLinks{ a.acceptLimiter, a.topology };

    if ( a.acceptLimiter != nullptr ) {
        a.acceptLimiter->SetAcceptor( acceptor.get() );
    }

    ClientRunState& state = TheClientRunState();
    StopCheckArgs args{ a.service,    a.clock,  a.runStop, a.acceptingPump,    *acceptor,
                        config,       *sensors, random,    *actions,           *downloads,
                        a.soapServer, context,  state,     components.Record() };
    TopologyKeepAliveLinks keepAliveLinks( a.topology, *acceptor, config, a.acceptingPump,
                                           schedule );
    args.keepAliveLinks = &keepAliveLinks;
    std::optional<ClientRunRegistration> registration;
    if ( a.networkConfigHandlers != nullptr ) {
        registration.emplace( *a.networkConfigHandlers, received, a.service, a.runStop, config,
                              context, *sensors, a.soapServer, random,
                              [&schedule, &args] { RefreshRun( schedule, args ); } );
        args.registration = &*registration;
    }
    state.acceptErrorCount = 0;
    state.firstCheck = true;
    state.quitting = false;

    Owned<Thread*, DisposeByDeleting> stopWatch;
    try {
        ScheduleCleaning( schedule, args, 0 );
        ScheduleStopCheck( schedule, args, FIRST_CHECK_DELAY );
        ScheduleKeepAliveCheck( schedule, args, FIRST_CHECK_DELAY );
        components.InstallClientMessageHandlers(
            demultiplexer, authenticated, received,
            config.allowAddNetConfigMessagesFromPeersFlag.Get() );
        if ( a.networkConfigHandlers != nullptr ) {
            ScheduleRegistrationReply( received, *a.networkConfigHandlers, context.Random() );
        }

        SocketAddress const listenAddress = ListenAddress( config );
        std::string const addressText = ClientAddress( listenAddress, listenAddress ).ToString();
        KORVEL_LOG( 40, "Start CA pump " << addressText << std::endl );
        try {
            StartAcceptingPump( a.acceptingPump, *acceptor, listenAddress );
        } catch ( ... ) {
            KORVEL_LOG( 0,
                        "Failed to Start CA pump, possibly something else is using our port? "
                        "Forcing UsePeerReflection to true. addr="
                            << addressText << " Diagnostic Message: " << WhatOfCaughtException()
                            << std::endl );
            config.usePeerReflectionFlag.Set( true );
        }

        sensors->Start( context.Nodes() );
        actions->Start();
        downloads->Start();

        KORVEL_LOG( 40, "Start ClientSOAP pump" << std::endl );
        try {
            a.soapServer.SetUseHostWhitelist( config.enableClientSOAPHostWhitelist.Get() );
            a.soapServer.Start( *downloads );
        } catch ( ... ) {
            KORVEL_LOG( 0,
                        "Failed to Start ClientSOAP pump, possibly something else is using our "
                        "port? Diagnostic Message: "
                            << WhatOfCaughtException() << std::endl );
        }

        Recorded( components.Record(), "Topology::Start", [&] { a.topology.Start(); } );
        if ( config.usePeerReflectionFlag.Get() ) {
            Recorded( components.Record(), "TopologyManager::SetReflectorAcceptor",
                      [&] { a.topology.GetManager().SetReflectorAcceptor( acceptor.get() ); } );
        }

        stopWatch =
            a.threadModel.NewThread( [&schedule, &args] { WaitForRunStop( schedule, args ); } );
        try {
            schedule.RunToCompletion();
            actions->SaveIfDirty();
            actions->SaveStatusesIfDirty();
        } catch ( ... ) {
            a.runStop.RequestStop();
            stopWatch.Reset();
            throw;
        }
    } catch ( ... ) {
        KORVEL_LOG( 0,
                    "Uncaught exception, stop things before re-throwing and calling destructors.  "
                    "Diagnostic Message: "
                        << WhatOfCaughtException() << std::endl );
        StopComponents( a, args, *downloads, *actions, *sensors );
        throw;
    }
    a.runStop.RequestStop();
    stopWatch.Reset();
    StopComponents( a, args, *downloads, *actions, *sensors );
}

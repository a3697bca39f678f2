// ClientRunComponents.cpp - the traced components of a client run and the factory of them all.

#include "Client/ClientRunComponents.h"

#include "Client/ActionEvaluationInterface.h"
#include "Client/ActionManager.h"
#include "Client/ClientMessageWiring.h"
#include "Client/ClientRun.h"
#include "Client/Downloads/DownloadManager.h"
#include "Client/ReceivedMessageSchedule.h"
#include "Client/SOAP/ClientSOAPServer.h"
#include "Client/SenderService.h"
#include "Client/Sensors/PollingSensorGroup.h"
#include "Client/Sensors/Posix/UnixSensorEvaluation.h"
#include "Client/Sensors/SensorDatabase.h"
#include "Client/Sensors/SensorEnvironment.h"
#include "Download/FileBufferCache.h"
#include "Foundation/Exceptions.h"
#include "Messages/MessageDemultiplexer.h"
#include "Network/ConnectionFactory.h"
#include "Network/StreamPumpFactory.h"
#include "Runtime/StopEvent.h"
#include "Topology/DatagramOnStreamAcceptor.h"
#include "Topology/NetworkConfig.h"
#include "Topology/Topology.h"

void ComponentRecord::Call( std::string const& operation ) {
    std::lock_guard<std::mutex> lock( m_mutex );
    m_calls.push_back( operation );
    if ( m_failing.count( operation ) != 0 ) {
        throw DetailedException( operation + " failed" );
    }
}

void ComponentRecord::Note( std::string const& operation ) {
    std::lock_guard<std::mutex> lock( m_mutex );
    m_calls.push_back( operation );
}

void ComponentRecord::FailOn( std::string const& operation ) {
    std::lock_guard<std::mutex> lock( m_mutex );
    m_failing.insert( operation );
}

std::vector<std::string> ComponentRecord::Calls() const {
    std::lock_guard<std::mutex> lock( m_mutex );
    return m_calls;
}

std::unique_ptr<Topology> ClientRunComponentFactory::MakeTopology(
    ThreadModel& threadModel,
    Clock& clock,
    Network& network,
    NetworkConfig& config,
    StopInterface& stop,
    ConnectionFactories& factories ) {
    return std::make_unique<Topology>( threadModel, clock, network, config, stop, factories );
}

std::unique_ptr<ClientSOAPServer> ClientRunComponentFactory::MakeClientSOAPServer(
    ThreadModel& threadModel,
    Clock& clock,
    SocketAddress const& address,
    ConnectionAcceptingPump& acceptingPump,
    StreamPumpFactory& pumpFactory,
    ClientSOAPServerSettings settings ) {
    auto server = std::make_unique<ClientSOAPServer>( threadModel, clock, address, acceptingPump,
                                                      pumpFactory, std::move( settings ) );
    server->SetCallObserver( [this]( std::string const& operation ) {
        if ( operation[0] == '~' ) {
            m_record.Note( operation );
        } else {
            m_record.Call( operation );
        }
    } );
    return server;
}

namespace {

// What the built-in "Action Statuses" sensor reads of the action evaluation: its own pending
// flag, not the one the action manager saves by.
class ActionStatusesOfEvaluation : public ActionStatusSource {
public:
    explicit ActionStatusesOfEvaluation( ActionEvaluationInterface& evaluation )
        : m_evaluation( evaluation ) {}

    bool GetStatusesChangedFlag() const override { return m_evaluation.statusesReportPending; }

    void ClearStatusesChangedFlag() override { m_evaluation.statusesReportPending = false; }

    std::map<std::uint32_t, Status> GetCopyOfAllActionStatuses() const override {
        std::map<std::uint32_t, Status> copy;
        for ( auto const& [id, data] : m_evaluation.GetCopyOfAllActionStatuses() ) {
            copy.emplace( id, Status{ data.status, data.time } );
        }
        return copy;
    }

private:
    ActionEvaluationInterface& m_evaluation;
};

// The sensor side a group stands on: the evaluation it was handed, or one of its own over an
// in-memory database with no Python and no script child.
struct RunSensorParts {
    RunSensorParts( ClientRunArguments const& run,
                    SensorEvaluationInterface* given,
                    ActionEvaluationInterface& actions )
        : actionStatuses( actions ) {
        if ( given != nullptr ) {
            evaluation = given;
            return;
        }
        environment = std::make_unique<SensorEnvironment>( run.threadModel );
        database = std::make_unique<SensorDatabase>( ":memory:" );
        std::string const folder = run.downloadFolder + "/Sensors";
        ownEvaluation = std::make_unique<UnixSensorEvaluationInterface>(
            run.service.GetChildProcessModel(), run.threadModel, run.clock,
            OptionalRef<PythonSensorRunner>(), *database, folder, folder, run.runStop, false, 5,
            false, *environment );
        evaluation = ownEvaluation.get();
    }

    ActionStatusesOfEvaluation actionStatuses;
    std::unique_ptr<SensorEnvironment> environment;
    std::unique_ptr<SensorDatabase> database;
    std::unique_ptr<SensorEvaluationInterface> ownEvaluation;
    SensorEvaluationInterface* evaluation = nullptr;
};

// The real group, its run-facing calls traced like the other components'. The parts it stands
// on are built before it and outlive it.
class TracedPollingSensorGroup : private RunSensorParts, public PollingSensorGroup {
public:
    TracedPollingSensorGroup( ComponentRecord& record,
                              ClientRunArguments const& run,
                              MainWorkSchedule& schedule,
                              ObservationReportProcessor processor,
                              SensorEvaluationInterface* given,
                              ActionEvaluationInterface& actions )
        : RunSensorParts( run, given, actions ),
          PollingSensorGroup( run.threadModel,
                              run.clock,
                              run.downloadFolder,
                              run.seed,
                              schedule,
                              std::move( processor ),
                              *evaluation,
                              actionStatuses,
                              run.networkConfig.GetActionStatusSensorInterval(),
                              TimeDifference( double(
                                  run.networkConfig.pruneSensorHistoryIntervalInSeconds.Get() ) ),
                              run.networkConfig.pruneSensorHistoryNumberToRetain.Get(),
                              run.networkConfig.sensorStatsNumDaysToRetain.Get() ),
          m_record( record ) {}

    ~TracedPollingSensorGroup() override {
        PollingSensorGroup::Stop();
        m_record.Note( "~PollingSensorGroup" );
    }

    void Start( NodeCollection const& nodes ) override {
        m_record.Call( "PollingSensorGroup::Start" );
        PollingSensorGroup::Start( nodes );
    }

    void Stop() override {
        m_record.Call( "PollingSensorGroup::Stop" );
        PollingSensorGroup::Stop();
    }

private:
    ComponentRecord& m_record;
};

// The real action manager, its run-facing calls traced like the other components'.
class TracedActionManager : public ActionManager {
public:
    TracedActionManager( ComponentRecord& record,
                         ClientRunArguments const& run,
                         ActionEvaluationInterface& evaluation )
        : ActionManager( run.threadModel,
                         run.clock,
                         run.runStop,
                         run.networkConfig,
                         run.downloadFolder,
                         run.networkConfig.GetCleanExpiredActionInterval(),
                         run.networkConfig.GetActionStatusHistoryInterval(),
                         run.networkConfig.GetCleanActionLogsInterval(),
                         evaluation,
                         run.seed ),
          m_record( record ) {}

    ~TracedActionManager() override { m_record.Note( "~ActionManager" ); }

    void Start() override {
        m_record.Call( "ActionManager::Start" );
        ActionManager::Start();
    }

    void Stop() override {
        m_record.Call( "ActionManager::Stop" );
        ActionManager::Stop();
    }

    void SaveIfDirty() override {
        m_record.Call( "ActionManager::SaveIfDirty" );
        ActionManager::SaveIfDirty();
    }

    void SaveStatusesIfDirty() override {
        m_record.Call( "ActionManager::SaveStatusesIfDirty" );
        ActionManager::SaveStatusesIfDirty();
    }

private:
    ComponentRecord& m_record;
};

class TracedDownloadManager : public DownloadManager {
public:
    TracedDownloadManager( ComponentRecord& record,
                           ClientRunArguments const& run,
                           MainWorkSchedule& schedule,
                           DownloadNodeOutput& output,
                           FileBufferCache& files,
                           ActionEvaluationInterface& evaluation )
        : DownloadManager( run.threadModel, run.clock, files, run.downloadFolder, schedule, output,
                           run.runStop, run.networkConfig, run.seed, evaluation,
                           run.factories.Server(), run.service.ServerPublicKey() ),
          m_record( record ) {}

    ~TracedDownloadManager() override { m_record.Note( "~DownloadManager" ); }

    void Start() override {
        m_record.Call( "DownloadManager::Start" );
        DownloadManager::Start();
    }

    void Stop() override {
        m_record.Call( "DownloadManager::Stop" );
        DownloadManager::Stop();
    }

private:
    ComponentRecord& m_record;
};

}  // namespace

ClientRunComponentFactory::ClientRunComponentFactory() = default;

ClientRunComponentFactory::~ClientRunComponentFactory() = default;

ActionEvaluationInterface& ClientRunComponentFactory::GetActionEvaluation(
    ClientRunArguments const& run ) {
    if ( !m_actionEvaluation ) {
        m_fileCache = std::make_unique<StreamFileBufferCache>( run.clock );
        m_actionEvaluation = std::make_unique<ActionEvaluationInterface>(
            run.service.GetChildProcessModel(), run.threadModel, *m_fileCache, run.downloadFolder,
            true, nullptr );
    }
    m_actionEvaluation->SetClientSOAPServer( run.soapServer );
    return *m_actionEvaluation;
}

std::unique_ptr<PollingSensorGroup> ClientRunComponentFactory::MakePollingSensorGroup(
    ClientRunArguments const& run,
    MainWorkSchedule& schedule,
    ObservationReportProcessor processor ) {
    return std::make_unique<TracedPollingSensorGroup>( m_record, run, schedule,
                                                       std::move( processor ), m_sensorEvaluation,
                                                       GetActionEvaluation( run ) );
}

std::unique_ptr<ActionManager> ClientRunComponentFactory::MakeActionManager(
    ClientRunArguments const& run ) {
    return std::make_unique<TracedActionManager>( m_record, run, GetActionEvaluation( run ) );
}

std::unique_ptr<DownloadManager> ClientRunComponentFactory::MakeDownloadManager(
    ClientRunArguments const& run,
    MainWorkSchedule& schedule ) {
    ActionEvaluationInterface& evaluation = GetActionEvaluation( run );
    if ( !m_downloadOutput ) {
        m_downloadOutput = std::make_unique<TopologyDownloadOutput>( run.topology );
    }
    return std::make_unique<TracedDownloadManager>( m_record, run, schedule, *m_downloadOutput,
                                                    *m_fileCache, evaluation );
}

std::unique_ptr<DatagramOnStreamAcceptor> ClientRunComponentFactory::MakeAcceptor(
    Clock& clock,
    unsigned seed,
    ThreadModel& threadModel,
    Network& network,
    NetworkConfig& config,
    StreamPumpFactory& pumpFactory,
    ConnectionFactories& factories,
    std::shared_ptr<StreamPump::Stream> demultiplexer,
    StopInterface& stop ) {
    return std::make_unique<DatagramOnStreamAcceptor>( clock, seed, threadModel, network, config,
                                                       pumpFactory, factories,
                                                       std::move( demultiplexer ), stop, true );
}

void ClientRunComponentFactory::InstallClientMessageHandlers(
    MessageDemultiplexer& demultiplexer,
    AuthenticatedMessageDemultiplexer& authenticated,
    ClientMessageSchedulers& schedulers,
    bool addNetConfigFromPeers ) {
    m_record.Call( "InstallClientMessageHandlers" );
    if ( addNetConfigFromPeers ) {
        m_record.Call( "InstallHandler AddNetConfigMessage" );
    }
    ::InstallClientMessageHandlers( demultiplexer, authenticated, schedulers,
                                    addNetConfigFromPeers );
}

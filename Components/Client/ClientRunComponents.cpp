// ClientRunComponents.cpp - the stand-in components of a client run and the factory of them all.

#include "Client/ClientRunComponents.h"

#include "Client/ActionEvaluationInterface.h"
#include "Client/ActionManager.h"
#include "Client/ClientMessageWiring.h"
#include "Client/ClientRun.h"
#include "Client/ReceivedMessageSchedule.h"
#include "Client/SenderService.h"
#include "Download/FileBufferCache.h"
#include "Foundation/Exceptions.h"
#include "Messages/MessageDemultiplexer.h"
#include "Network/StreamPumpFactory.h"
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

StandInComponent::StandInComponent( ComponentRecord& record, char const* name )
    : m_record( record ), m_name( name ) {}

StandInComponent::~StandInComponent() {
    m_record.Note( std::string( "~" ) + m_name );
}

void StandInComponent::Call( char const* operation ) const {
    m_record.Call( std::string( m_name ) + "::" + operation );
}

PollingSensorGroupStandIn::PollingSensorGroupStandIn( ComponentRecord& record,
                                                      MainWorkSchedule& schedule,
                                                      ObservationReportProcessor processor )
    : StandInComponent( record, "PollingSensorGroup" ),
      m_reporter( schedule, std::move( processor ) ) {}

void PollingSensorGroupStandIn::Report( std::vector<ObservationReport> const& reports ) {
    m_reporter.Report( reports );
}

std::string PollingSensorGroupStandIn::GetSensorNameFromHash( std::uint32_t hash ) const {
    auto const found = m_names.find( hash );
    return found == m_names.end() ? std::string() : found->second;
}

void PollingSensorGroupStandIn::AddSensorWithParams( std::string const& ) {
    throw DetailedException( "No parameterised sensors without a sensor database" );
}

void PollingSensorGroupStandIn::Start() {
    Call( "Start" );
    m_stopped = false;
}

void PollingSensorGroupStandIn::Stop() {
    Call( "Stop" );
    m_stopped = true;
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

std::unique_ptr<ClientSOAPServer> ClientRunComponentFactory::MakeClientSOAPServer() {
    return std::make_unique<ClientSOAPServer>( m_record );
}

std::unique_ptr<PollingSensorGroupStandIn> ClientRunComponentFactory::MakePollingSensorGroup(
    MainWorkSchedule& schedule, ObservationReportProcessor processor ) {
    return std::make_unique<PollingSensorGroupStandIn>( m_record, schedule,
                                                        std::move( processor ) );
}

namespace {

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

std::unique_ptr<ActionManager> ClientRunComponentFactory::MakeActionManager(
    ClientRunArguments const& run ) {
    return std::make_unique<TracedActionManager>( m_record, run, GetActionEvaluation( run ) );
}

std::unique_ptr<DownloadManager> ClientRunComponentFactory::MakeDownloadManager() {
    return std::make_unique<DownloadManager>( m_record );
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

// ClientRunComponents.cpp - the stand-in components of a client run and the factory of them all.

#include "Client/ClientRunComponents.h"

#include "Foundation/Exceptions.h"
#include "Messages/MessageDemultiplexer.h"
#include "Network/StreamPumpFactory.h"
#include "Topology/DatagramOnStreamAcceptor.h"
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

std::unique_ptr<NodeProcessingStandIn> ClientRunComponentFactory::MakeNodeProcessingContext(
    GlobalKnowledge& knowledge ) {
    return std::make_unique<NodeProcessingStandIn>( m_record, knowledge );
}

std::unique_ptr<PollingSensorGroupStandIn> ClientRunComponentFactory::MakePollingSensorGroup() {
    return std::make_unique<PollingSensorGroupStandIn>( m_record );
}

std::unique_ptr<ActionManager> ClientRunComponentFactory::MakeActionManager() {
    return std::make_unique<ActionManager>( m_record );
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

void ClientRunComponentFactory::InstallClientMessageHandlers( MessageDemultiplexer& /*demux*/,
                                                              MainWorkSchedule& /*schedule*/,
                                                              bool addNetConfigFromPeers ) {
    m_record.Call( "InstallClientMessageHandlers" );
    if ( addNetConfigFromPeers ) {
        m_record.Call( "InstallHandler AddNetConfigMessage" );
    }
}

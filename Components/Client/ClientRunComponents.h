// ClientRunComponents.h - the components a client run builds, starts and stops. Sensors, actions,
// downloads, question processing and the local SOAP server come with later parts of the agent;
// until then these stand-ins keep their names and record what the run asks of them, so that the
// order of starts, stops and saves can be seen. The topology and the peer acceptor are the real
// ones; the run records what it asks of them in the same record.

#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Client/Questions/NodeCollection.h"
#include "Network/StreamPump.h"

class ActionEvaluationInterface;
class ActionManager;
class AuthenticatedMessageDemultiplexer;
class ClientMessageSchedulers;
class Clock;
class ConnectionFactories;
class DatagramOnStreamAcceptor;
class DownloadManager;
class DownloadNodeOutput;
class FileBufferCache;
class MainWorkSchedule;
struct ClientRunArguments;
class MessageDemultiplexer;
class Network;
class NetworkConfig;
class NodeMessageServices;
class StopInterface;
class StreamPumpFactory;
class ThreadModel;
class Topology;

// The operations the run called on its components, in order ("ActionManager::Start"); an
// operation set to fail throws DetailedException "<operation> failed" after it is recorded.
// Destruction is recorded as "~Name" and never fails. Safe from any thread.
class ComponentRecord {
public:
    void Call( std::string const& operation );
    void Note( std::string const& operation );
    void FailOn( std::string const& operation );
    std::vector<std::string> Calls() const;

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_calls;
    std::set<std::string> m_failing;
};

// What every stand-in shares: its name and the record it writes to.
class StandInComponent {
public:
    StandInComponent( ComponentRecord& record, char const* name );
    virtual ~StandInComponent();
    StandInComponent( StandInComponent const& ) = delete;
    StandInComponent& operator=( StandInComponent const& ) = delete;

protected:
    void Call( char const* operation ) const;

private:
    ComponentRecord& m_record;
    char const* m_name;
};

class ClientSOAPServer : public StandInComponent {
public:
    explicit ClientSOAPServer( ComponentRecord& record )
        : StandInComponent( record, "ClientSOAPServer" ) {}

    void SetUseHostWhitelist( bool ) { Call( "SetUseHostWhitelist" ); }

    void Start() { Call( "Start" ); }

    void Stop() { Call( "Stop" ); }

    // Handed to every action command; the stand-in has no session.
    std::string GetSessionToken() const { return {}; }
};

class PollingSensorGroupStandIn : public StandInComponent {
public:
    explicit PollingSensorGroupStandIn( ComponentRecord& record )
        : StandInComponent( record, "PollingSensorGroup" ) {}

    void Start();
    void Stop();

    bool IsStopped() const { return m_stopped; }

private:
    bool m_stopped = true;
};

// The values of the network configuration that question processing reads on every message, as
// the run copies them until it builds the real context (Client/Questions/GlobalKnowledge.h).
struct GlobalKnowledgeStandIn {
    double globalNodeCount = 0;
    double nodeCountThreshold = 0;
    bool actionLockFlag = false;
    bool questionLockFlag = false;
    unsigned randomSensorDelayInSeconds = 0;
    unsigned maxAgeMultiplier = 0;
    bool allQuestionsRequireSignatureFlag = false;
    bool parameterQuestionsRequireSignatureFlag = false;
};

// Stands in for the run's question processing context (Client/Questions/NodeProcessingContext.h)
// until the run builds it; a work item sets the quit flag to end the run.
class NodeProcessingStandIn : public StandInComponent {
public:
    NodeProcessingStandIn( ComponentRecord& record, GlobalKnowledgeStandIn& knowledge )
        : StandInComponent( record, "NodeProcessingContext" ), m_knowledge( knowledge ) {}

    GlobalKnowledgeStandIn& GetGlobalKnowledge() { return m_knowledge; }

    NodeCollection& Nodes() { return m_nodes; }

    bool quitFlag = false;

private:
    GlobalKnowledgeStandIn& m_knowledge;
    NodeCollection m_nodes;
};

// Makes the components of the main child's runs, the same kinds for every run. Tests derive
// from it to make a component fail or to act while the run is being built.
class ClientRunComponentFactory {
public:
    ClientRunComponentFactory();
    virtual ~ClientRunComponentFactory();

    virtual std::unique_ptr<Topology> MakeTopology( ThreadModel& threadModel,
                                                    Clock& clock,
                                                    Network& network,
                                                    NetworkConfig& config,
                                                    StopInterface& stop,
                                                    ConnectionFactories& factories );
    virtual std::unique_ptr<ClientSOAPServer> MakeClientSOAPServer();
    virtual std::unique_ptr<NodeProcessingStandIn> MakeNodeProcessingContext(
        GlobalKnowledgeStandIn& knowledge );
    virtual std::unique_ptr<PollingSensorGroupStandIn> MakePollingSensorGroup();
    // The real manager over the run's download folder, its calls traced in the record as
    // "ActionManager::Start" and so on.
    virtual std::unique_ptr<ActionManager> MakeActionManager( ClientRunArguments const& run );
    // The one store of actions, made over the download folder of the first run that asks.
    ActionEvaluationInterface& GetActionEvaluation( ClientRunArguments const& run );
    // The real manager over the run's download folder and node schedule, its starts, stops and
    // destruction traced in the record.
    virtual std::unique_ptr<DownloadManager> MakeDownloadManager( ClientRunArguments const& run,
                                                                  MainWorkSchedule& schedule );
    // The agent's acceptor: its readers know it, and it holds at most the agent's connections.
    virtual std::unique_ptr<DatagramOnStreamAcceptor> MakeAcceptor(
        Clock& clock,
        unsigned seed,
        ThreadModel& threadModel,
        Network& network,
        NetworkConfig& config,
        StreamPumpFactory& pumpFactory,
        ConnectionFactories& factories,
        std::shared_ptr<StreamPump::Stream> demultiplexer,
        StopInterface& stop );

    // Binds the client's message types to the run's schedulers on the two demultiplexers; the
    // AddNetConfig message only when peers may send it.
    virtual void InstallClientMessageHandlers( MessageDemultiplexer& demultiplexer,
                                               AuthenticatedMessageDemultiplexer& authenticated,
                                               ClientMessageSchedulers& schedulers,
                                               bool addNetConfigFromPeers );

    // What the work items of received messages reach of question processing, sensors, actions
    // and downloads; until those are built, services that do nothing. Outlives every run.
    virtual NodeMessageServices& GetNodeMessageServices();

    ComponentRecord& Record() { return m_record; }

private:
    ComponentRecord m_record;
    std::unique_ptr<FileBufferCache> m_fileCache;
    std::unique_ptr<ActionEvaluationInterface> m_actionEvaluation;
    // The download manager's road to the peers, made with the first manager.
    std::unique_ptr<DownloadNodeOutput> m_downloadOutput;
    std::unique_ptr<NodeMessageServices> m_nodeServices;
};

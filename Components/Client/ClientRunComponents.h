// ClientRunComponents.h - the components a client run builds, starts and stops. Sensors, actions,
// downloads, question processing, the local SOAP server, the topology and the peer acceptor come
// with later parts of the agent; until then these stand-ins keep their names and record what the
// run asks of them, so that the order of starts, stops and saves can be seen.

#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Client/Questions/NodeCollection.h"
#include "Network/Socket.h"

class ActionEvaluationInterface;
class ActionManager;
class FileBufferCache;
class MainWorkSchedule;
struct ClientRunArguments;
class MessageDemultiplexer;
class SocketAddress;
class StreamFilterFactory;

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

class Topology : public StandInComponent {
public:
    explicit Topology( ComponentRecord& record ) : StandInComponent( record, "Topology" ) {}

    void Start() { Call( "Start" ); }

    void Stop() { Call( "Stop" ); }

    // Hands the acceptor to the topology's manager, which connects reflectors through it.
    void SetAcceptor() { Call( "SetAcceptor" ); }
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

class DownloadManager : public StandInComponent {
public:
    explicit DownloadManager( ComponentRecord& record )
        : StandInComponent( record, "DownloadManager" ) {}

    void Start() { Call( "Start" ); }

    void Stop() { Call( "Stop" ); }
};

// Takes the connections the peer listening pump accepts; the stand-in closes them.
class DatagramOnStreamAcceptor : public StandInComponent {
public:
    explicit DatagramOnStreamAcceptor( ComponentRecord& record )
        : StandInComponent( record, "DatagramOnStreamAcceptor" ) {}

    bool Accept( SocketAddress const& from, OwnedStreamSocket socket );
    void SetNetworkMultiplexer( std::shared_ptr<StreamFilterFactory> multiplexer );

    void StopFactory() { Call( "StopFactory" ); }

    void StopReflector() { Call( "StopReflector" ); }

private:
    std::shared_ptr<StreamFilterFactory> m_multiplexer;
};

// The values of the network configuration that question processing reads on every message.
struct GlobalKnowledge {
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
    NodeProcessingStandIn( ComponentRecord& record, GlobalKnowledge& knowledge )
        : StandInComponent( record, "NodeProcessingContext" ), m_knowledge( knowledge ) {}

    GlobalKnowledge& GetGlobalKnowledge() { return m_knowledge; }

    NodeCollection& Nodes() { return m_nodes; }

    bool quitFlag = false;

private:
    GlobalKnowledge& m_knowledge;
    NodeCollection m_nodes;
};

// Makes the components of the main child's runs, the same kinds for every run. Tests derive
// from it to make a component fail or to act while the run is being built.
class ClientRunComponentFactory {
public:
    ClientRunComponentFactory();
    virtual ~ClientRunComponentFactory();

    virtual std::unique_ptr<Topology> MakeTopology();
    virtual std::unique_ptr<ClientSOAPServer> MakeClientSOAPServer();
    virtual std::unique_ptr<NodeProcessingStandIn> MakeNodeProcessingContext(
        GlobalKnowledge& knowledge );
    virtual std::unique_ptr<PollingSensorGroupStandIn> MakePollingSensorGroup();
    // The real manager over the run's download folder, its calls traced in the record as
    // "ActionManager::Start" and so on.
    virtual std::unique_ptr<ActionManager> MakeActionManager( ClientRunArguments const& run );
    // The one store of actions, made over the download folder of the first run that asks.
    ActionEvaluationInterface& GetActionEvaluation( ClientRunArguments const& run );
    virtual std::unique_ptr<DownloadManager> MakeDownloadManager();
    virtual std::unique_ptr<DatagramOnStreamAcceptor> MakeAcceptor();

    // Binds the client's message types to their schedulers on the demultiplexer; the
    // AddNetConfig message only when peers may send it.
    virtual void InstallClientMessageHandlers( MessageDemultiplexer& demultiplexer,
                                               MainWorkSchedule& schedule,
                                               bool addNetConfigFromPeers );

    ComponentRecord& Record() { return m_record; }

private:
    ComponentRecord m_record;
    std::unique_ptr<FileBufferCache> m_fileCache;
    std::unique_ptr<ActionEvaluationInterface> m_actionEvaluation;
};

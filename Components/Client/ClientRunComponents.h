// ClientRunComponents.h - the components a client run builds, starts and stops. Each is traced
// in one record, so that the order of starts, stops and saves can be seen, and the run records
// what it asks of the topology and the peer acceptor there too.

#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Client/Questions/Observations.h"
#include "Client/Sensors/SensorThread.h"
#include "Network/StreamPump.h"
#include "Runtime/AbsoluteTime.h"
#include "Runtime/MonotonicTime.h"

class ActionEvaluationInterface;
class ActionManager;
class AuthenticatedMessageDemultiplexer;
class ClientMessageSchedulers;
class ClientSOAPServer;
struct ClientSOAPServerSettings;
class ConnectionAcceptingPump;
class SocketAddress;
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
class PollingSensorGroup;
class SensorEvaluationInterface;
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
    // The real endpoint, its calls traced in the record as "ClientSOAPServer::Start" and so on.
    virtual std::unique_ptr<ClientSOAPServer> MakeClientSOAPServer(
        ThreadModel& threadModel,
        Clock& clock,
        SocketAddress const& address,
        ConnectionAcceptingPump& acceptingPump,
        StreamPumpFactory& pumpFactory,
        ClientSOAPServerSettings settings );
    // The real group over the sensor evaluation the main child hands in (UseSensorEvaluation),
    // or, without one, over an evaluation of its own on an in-memory database; its calls traced
    // as "PollingSensorGroup::Start" and so on. Reports go to the processor.
    virtual std::unique_ptr<PollingSensorGroup> MakePollingSensorGroup(
        ClientRunArguments const& run,
        MainWorkSchedule& schedule,
        ObservationReportProcessor processor );

    // Set by the main child for the length of a run; null goes back to the group's own.
    void UseSensorEvaluation( SensorEvaluationInterface* evaluation ) {
        m_sensorEvaluation = evaluation;
    }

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

    ComponentRecord& Record() { return m_record; }

private:
    ComponentRecord m_record;
    std::unique_ptr<FileBufferCache> m_fileCache;
    std::unique_ptr<ActionEvaluationInterface> m_actionEvaluation;
    SensorEvaluationInterface* m_sensorEvaluation = nullptr;
    // The download manager's road to the peers, made with the first manager.
    std::unique_ptr<DownloadNodeOutput> m_downloadOutput;
};

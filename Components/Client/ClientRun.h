// ClientRun.h - the client proper: one run of the main child builds its components, starts its
// threads and listening pump, runs the node-processing schedule until a stop, and stops
// everything in a fixed order.

#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "Runtime/MonotonicTime.h"
#include "Runtime/TimeDifference.h"

class ActionManager;
class CachingSignatureVerifier;
class ClientRunComponentFactory;
class ComponentRecord;
class ClientSOAPServer;
class Clock;
class ConnectionAcceptingPump;
class ConnectionFactories;
class DatagramOnStreamAcceptor;
class DownloadManager;
class MainWorkSchedule;
class Network;
class NetworkConfig;
class NetworkConfigHandlers;
class NodeCollection;
class NodeProcessingContext;
class PollingSensorGroup;
class ReceivedMessageSchedule;
class Pseudorandomizer;
class SenderService;
class StopEvent;
class StringReporter;
class StreamFilterFactory;
class StreamPumpFactory;
class ThreadModel;
class Topology;
class ValueSystem;
template <typename T>
class MutexGuarded;

// The peer listening pump's limiter. The pump outlives the runs, so it asks whichever run's
// acceptor is current; without one it never holds back.
class AcceptLimiter {
public:
    void SetAcceptor( DatagramOnStreamAcceptor* acceptor );
    bool operator()();

private:
    std::mutex m_mutex;
    DatagramOnStreamAcceptor* m_acceptor = nullptr;
};

// What the caller of a run owns and hands over for its length.
struct ClientRunArguments {
    SenderService& service;
    Clock& clock;
    ThreadModel& threadModel;
    ConnectionAcceptingPump& acceptingPump;
    NetworkConfig& networkConfig;
    Topology& topology;
    std::uint32_t seed;
    std::string downloadFolder;
    // Handed to the polling sensor group; the main child passes it empty.
    std::string clientRunText;
    ClientSOAPServer& soapServer;
    StopEvent& runStop;
    std::shared_ptr<StreamFilterFactory> networkMultiplexer;
    ClientRunComponentFactory& components;
    Network& network;
    // Makes the pumps of the connections the acceptor takes.
    StreamPumpFactory& pumpFactory;
    ConnectionFactories& factories;
    // Null when the listening pump has no limiter.
    AcceptLimiter* acceptLimiter;
    // The value system received settings and thresholds go to; null makes the run its own.
    ValueSystem* values;
    // Checks the server's signature on signed messages from peers; null lets none through.
    MutexGuarded<CachingSignatureVerifier>* verifier;
    // Takes address announcements from peers, and holds the reply of the registration before the
    // run, whose questions and correlation messages the run queues; null for neither.
    NetworkConfigHandlers* networkConfigHandlers;
    // The node's collection and string reporter, which outlive the run; null makes the run its
    // own (an empty collection; a reporter over a database in memory).
    NodeCollection* nodes = nullptr;
    StringReporter* strings = nullptr;
};

// The state the periodic checks keep across their passes; a run resets all of it at its start.
struct ClientRunState {
    bool firstCheck = true;
    bool quitting = false;
    MonotonicTime quitStart;
    MonotonicTime nextActionStatusSave;
    MonotonicTime nextForceListenDraw;
    unsigned acceptErrorCount = 0;
};

// The references a run hands to its periodic checks, all owned elsewhere.
struct StopCheckArgs {
    SenderService& service;
    Clock& clock;
    StopEvent& runStop;
    ConnectionAcceptingPump& acceptingPump;
    DatagramOnStreamAcceptor& acceptor;
    NetworkConfig& networkConfig;
    PollingSensorGroup& pollingSensorGroup;
    Pseudorandomizer& random;
    ActionManager& actionManager;
    DownloadManager& downloadManager;
    ClientSOAPServer& soapServer;
    NodeProcessingContext& context;
    ClientRunState& state;
    // Where the run records what it asks of the topology and the acceptor.
    ComponentRecord& record;
};

// The periodic checks, pushed at priority 0 after the delay.
void ScheduleStopCheck( MainWorkSchedule& schedule, StopCheckArgs& args, TimeDifference delay );
void ScheduleKeepAliveCheck( MainWorkSchedule& schedule,
                             StopCheckArgs& args,
                             TimeDifference delay );
void ScheduleCleaning( MainWorkSchedule& schedule, StopCheckArgs& args, TimeDifference delay );

// Queues the questions, sensor definitions, sensor hash sets and correlation messages of a
// registration reply on the run's schedule, leaving out the questions the node has seen.
void ScheduleRegistrationReply( ReceivedMessageSchedule& received,
                                NetworkConfigHandlers const& reply,
                                Pseudorandomizer& random );

// Returns when a work item ends the loop (the stop check does once the run stop event is set and
// the shutdown delay has passed). Also returns at once, building nothing, when the configuration
// refresh requests stop. An exception from the loop or the action manager's saves after it stops
// the components (without those saves), is logged and passes to the caller; the run's objects
// are destroyed in the reverse order of building either way. The caller then saves the string
// reporter and the node state.
void RunKorvelClient( ClientRunArguments const& arguments );

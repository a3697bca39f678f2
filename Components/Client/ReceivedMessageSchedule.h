// ReceivedMessageSchedule.h - received messages as work items on the node-processing schedule:
// the receivers that refuse or queue them, and the work that processes and passes them on.

#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Client/ClientMessageWiring.h"
#include "Foundation/Exceptions.h"
#include "Messages/SensorHashSet.h"
#include "Runtime/MainWorkSchedule.h"
#include "Runtime/MonotonicTime.h"
#include "Runtime/TimeDifference.h"

class AuthenticatedBlock;
class DownloadManager;
class Pseudorandomizer;
struct ReceivedAction;
struct ReceivedActionStop;
struct ReceivedAddSensor;
class ControlMessageDoor;
class MainWorkSchedule;
class NetworkConfig;
class NetworkConfigHandlers;
class ReportMessageDoor;
class ValueSystem;

// How a receiver refuses a message while the node cannot keep up; the connection's reader then
// closes the connection.
class SendingIsBlockedException : public BasicException {};

// Priorities on the node-processing schedule, lowest first.
namespace NodePriority {
constexpr double KEEP_ALIVE = -4;
constexpr double SETTING_OR_STOP = -3;
constexpr double CONTROL = -2;
constexpr double EMPTY_QUESTION_OR_CHUNK = -1;
constexpr double BACKGROUND = 0;
}  // namespace NodePriority

// What the work items reach of question processing, sensors, actions, downloads and the string
// reporter, which later parts bring; every default does nothing and answers "not passed on".
// Called only on the schedule's thread.
class NodeMessageServices {
public:
    virtual ~NodeMessageServices() = default;

    virtual void ProcessQueryMessage( QueryMessage const& ) {}

    // Lowers the pair's time-to-live and applies it; true when it is to be passed on.
    virtual bool AddSensor( std::pair<AddSensorMessageClear, AddSensorMessageSigned>& ) {
        return false;
    }

    // What became of an action at this node: whether it travels on to the peer (with its
    // time-to-live lowered by one) and after how long it is to be looked at again.
    struct ActionOutcome {
        bool forward = false;
        std::optional<TimeDifference> again;
    };

    virtual ActionOutcome ProcessAction( std::pair<ActionMessageClear, ActionMessageSigned> const&,
                                         AuthenticatedBlock const& ) {
        return {};
    }

    // True when the stop travels on to the peer.
    virtual bool ProcessActionStop(
        std::pair<ActionStopMessageClear, ActionStopMessageSigned> const&,
        AuthenticatedBlock const& ) {
        return false;
    }

    virtual void ProcessRequestChunks( RequestChunksMessage const& ) {}

    virtual void ProcessProvideChunk( ProvideChunkMessage const& ) {}

    // The reply carries the follow-up and sibling work; the event may be flushing, and the
    // processing then drops the message with its own log line.
    virtual WorkReply ProcessHypothesis( WorkEvent const&,
                                         Message<Prevalence> const&,
                                         std::optional<unsigned> ) {
        return {};
    }

    virtual WorkReply ProcessHypothesis( WorkEvent const&,
                                         Message<Implication> const&,
                                         std::optional<unsigned> ) {
        return {};
    }

    virtual void ProcessStringReport( StringHashMessage const& ) {}

    // True when the retry, reduced to what this node could not answer, is to be passed on.
    virtual bool ProcessStringRetry( StringRetryMessage& ) { return false; }

    virtual void ProcessSensorHash( SensorHashMessage const& ) {}

    virtual bool HasQuestionIDBeenSeen( unsigned ) const { return false; }

    virtual bool HasActionIDBeenSeen( unsigned ) const { return false; }

    virtual bool HasActionStopIDBeenSeen( unsigned ) const { return false; }

    virtual bool HasNodes() const { return false; }

    virtual bool HasSensorHashSetPending() const { return false; }

    virtual unsigned GetSuperHash() const { return 0; }

    virtual unsigned GetSuperHashNoTemp() const { return 0; }

    virtual unsigned GetHighestQuestionIDSeen() const { return 0; }

    virtual unsigned GetHighestActionIDSeen() const { return 0; }

    virtual unsigned GetHighestActionStopIDSeen() const { return 0; }
};

// The receivers of the client run. They run on the connections' threads and touch only the
// schedule; the work they queue runs on the schedule's thread, which alone touches the network
// configuration's settings, the value system and the keep-alive records.
class ReceivedMessageSchedule : public ClientMessageSchedulers {
public:
    // A peer may make the node hold at most this many pushed settings.
    static constexpr std::size_t MAX_PUSHED_SETTINGS = 2000;
    // The least time between two registrations that server hashes force.
    static constexpr TimeDifference MIN_HASH_REGISTRATION_GAP = TimeDifference( 60 );

    ReceivedMessageSchedule( MainWorkSchedule& schedule,
                             NetworkConfig& config,
                             ValueSystem& values,
                             ControlMessageDoor& door,
                             ReportMessageDoor& reports,
                             NodeMessageServices& services,
                             NetworkConfigHandlers* handlers );

    void SchedulePrevalence( Message<Prevalence> const&,
                             MessageEndpoint&,
                             StopInterface* ) override;
    void ScheduleNodePrevalence( std::pair<unsigned, Message<Prevalence>> const&,
                                 MessageEndpoint&,
                                 StopInterface* ) override;
    void ScheduleImplication( Message<Implication> const&,
                              MessageEndpoint&,
                              StopInterface* ) override;
    void ScheduleNodeImplication( std::pair<unsigned, Message<Implication>> const&,
                                  MessageEndpoint&,
                                  StopInterface* ) override;
    void ScheduleValueThresholdMessage( ValueThresholdMessageClear const&,
                                        ValueThresholdMessageSigned const&,
                                        AuthenticatedContext const& ) override;
    void ScheduleEventValueMessage( EventValueMessageClear const&,
                                    EventValueMessageSigned const&,
                                    AuthenticatedContext const& ) override;
    void ScheduleStringHashMessage( StringHashMessage const&,
                                    MessageEndpoint&,
                                    StopInterface* ) override;
    void ScheduleStringRetryMessage( StringRetryMessage const&,
                                     MessageEndpoint&,
                                     StopInterface* ) override;
    void ScheduleQueryMessage( QueryMessage const&, MessageEndpoint&, StopInterface* ) override;
    void ScheduleAddSensorMessage( AddSensorMessageClear const&,
                                   AddSensorMessageSigned const&,
                                   AuthenticatedContext const& ) override;
    void ScheduleAddNetConfigMessage( AddNetConfigMessage const&,
                                      MessageEndpoint&,
                                      StopInterface* ) override;
    void ScheduleKeepAliveMessage( KeepAliveMessage const&,
                                   MessageEndpoint&,
                                   StopInterface* ) override;
    void ScheduleRequestChunksMessage( RequestChunksMessage const&,
                                       MessageEndpoint&,
                                       StopInterface* ) override;
    void ScheduleProvideChunkMessage( ProvideChunkMessage const&,
                                      MessageEndpoint&,
                                      StopInterface* ) override;
    void ScheduleClientSettingMessage( ClientSettingMessageClear const&,
                                       ClientSettingMessageSigned const&,
                                       AuthenticatedContext const& ) override;
    void ScheduleServerHashMessage( ServerHashMessageClear const&,
                                    ServerHashMessageSigned const&,
                                    AuthenticatedContext const& ) override;
    void ScheduleActionMessage( ActionMessageClear const&,
                                ActionMessageSigned const&,
                                AuthenticatedContext const& ) override;
    void ScheduleActionStopMessage( ActionStopMessageClear const&,
                                    ActionStopMessageSigned const&,
                                    AuthenticatedContext const& ) override;

    // The lists of a registration reply, queued on the schedule's thread even while it is
    // blocked; what the node has seen already is left out.
    void ScheduleQueryMessages( std::vector<QueryMessage> const& questions,
                                Pseudorandomizer& random );
    void ScheduleSensorMessages( std::vector<ReceivedAddSensor> const& sensors,
                                 std::vector<SensorHashMessage> const& hashes );
    void ScheduleActionMessages( std::vector<ReceivedAction> const& actions );
    void ScheduleActionStopMessages( std::vector<ReceivedActionStop> const& stops );
    void ScheduleCorrelationMessages( std::vector<Message<Implication>> const& correlations );
    void ScheduleStringRetryMessages( std::vector<StringRetryMessage> const& retries );

    // Chunk requests and provisions from peers go to the manager instead of the services; null
    // gives them back to the services. Set before messages arrive.
    void SetDownloadManager( DownloadManager* downloads ) { m_downloads = downloads; }

    // The keep-alive records (process-wide): hops from the leader behind and in front of this
    // node.
    std::uint32_t HopsFromLeaderBehind() const;

    std::uint32_t HopsFromLeaderInFront() const;

private:
    template <typename T>
    void ScheduleUndirected( Message<T> const& message );
    template <typename T>
    void ScheduleDirected( std::pair<unsigned, Message<T>> const& message );
    // Counts the message when asked, logs the line and throws when the schedule is blocked.
    void Admit( bool count, unsigned level, char const* line, char const* blockedText );
    template <typename Work>
    void Push( Work work, double priority );

    // Logs the text when the schedule is blocked; the caller queues anyway.
    void NoteBlocked( char const* text );
    void PushQuery( QueryMessage const& question, double priority );
    // A sensor from a peer whose content the server replaced since is dropped: the signed
    // definition carries no time, so the peer may be replaying it.
    void PushAddSensor( std::pair<AddSensorMessageClear, AddSensorMessageSigned> const& pair,
                        AuthenticatedBlock const& block,
                        bool fromServer );
    bool IsOutdatedSensor( AddSensorMessageSigned const& sensor ) const;
    void NoteSensorApplied( AddSensorMessageSigned const& sensor, bool fromServer );
    void PushAction( std::pair<ActionMessageClear, ActionMessageSigned> const& pair,
                     AuthenticatedBlock const& block );
    // The work of an action: processed, passed on, and queued again when the node asks for it.
    MainWorkSchedule::Work ActionWork( std::pair<ActionMessageClear, ActionMessageSigned> pair,
                                       std::shared_ptr<AuthenticatedBlock const> block );
    void PushActionStop( std::pair<ActionStopMessageClear, ActionStopMessageSigned> const& pair,
                         AuthenticatedBlock const& block );
    void ProcessKeepAlive( KeepAliveMessage const& message );
    void ProcessServerHash( ServerHashMessageSigned const& message );
    // Logs each difference from what the node holds; false while a sensor-hash set is pending.
    bool ServerHashDiffers( ServerHashMessageSigned const& message );
    void ProcessClientSetting( ClientSettingMessageClear const& clear,
                               ClientSettingMessageSigned const& setting,
                               AuthenticatedBlock const& block );
    template <typename T>
    bool ApplyControl( T& message );
    template <typename C, typename S>
    bool ApplyAuthenticated( std::pair<C, S>& pair );
    template <typename C>
    void ForwardSigned( C const& clear, AuthenticatedBlock const& block );
    std::function<bool( StringRetryMessage& )> ApplyStringRetry();
    std::function<void( StringRetryMessage const& )> ForwardStringRetry();

    MainWorkSchedule& m_schedule;
    NetworkConfig& m_config;
    ValueSystem& m_values;
    ControlMessageDoor& m_door;
    ReportMessageDoor& m_reports;
    NodeMessageServices& m_services;
    NetworkConfigHandlers* m_handlers;
    DownloadManager* m_downloads = nullptr;
    // Schedule thread only: when a server hash last forced a registration, and the newest one
    // waiting for the minute since then to pass.
    std::optional<MonotonicTime> m_lastHashRegistration;
    std::optional<ServerHashMessageSigned> m_deferredHash;

    // Schedule thread only: per sensor name hash, the content last applied, the newest contents
    // that a definition from the node's own registration replaced, and those that peers replaced
    // since the last such definition.
    struct SensorVersions {
        std::uint32_t current = 0;
        std::vector<std::uint32_t> outdated;
        std::vector<std::uint32_t> replacedByPeers;
    };

    std::map<std::uint32_t, SensorVersions> m_sensorVersions;
};

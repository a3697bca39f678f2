// NetworkConfigHandlers.h - one configuration run's registration with its server: the exchange,
// the handlers of its reply, what the reply brought and the server's clock as it ended.

#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Client/ClientMessageWiring.h"
#include "Client/Questions/ValueSystem.h"
#include "Config/ClientSettings.h"
#include "Messages/ActionMessage.h"
#include "Messages/ContentMessages.h"
#include "Messages/Evidence.h"
#include "Messages/QueryMessage.h"
#include "Messages/RingMessages.h"
#include "Messages/SensorHashSet.h"
#include "Messages/StringHashMessage.h"
#include "Runtime/AdjustableClock.h"
#include "Runtime/MonotonicTime.h"
#include "Runtime/MutexGuarded.h"

class CachingSignatureVerifier;
class Clock;
class ConnectionFactory;
class ControlMessageDoor;
class NetworkConfig;
class StopInterface;
class ThreadModel;

// The received-content records kept with their proof, so that they can be relayed unchanged.
struct ReceivedAddSensor {
    AddSensorMessageClear clear;
    AddSensorMessageSigned signedPart;
    AuthenticatedBlock block;
};

struct ReceivedAction {
    std::pair<ActionMessageClear, ActionMessageSigned> message;
    AuthenticatedBlock block;
};

struct ReceivedActionStop {
    std::pair<ActionStopMessageClear, ActionStopMessageSigned> message;
    AuthenticatedBlock block;
};

// What one exchange may take before it fails like a silent server: its whole length, and the
// datagrams and octets of its reply. Every kept signed item holds a block of up to 64 KiB.
struct RegistrationLimits {
    TimeDifference deadline = TimeDifference( 600 );
    std::size_t maxMessages = 5000;
    std::size_t maxBytes = 32u << 20;
};

// Names of the signed settings that act on the node itself rather than being stored; the
// rejection and reset blocks never expire, so they are obeyed only from the node's own server.
bool IsRegistrationOnlySetting( std::string const& name );

// Receives one configuration run's registration replies. DownloadNetConfig runs on the caller's
// thread while the reply handlers run one at a time on the registration connection's thread;
// they share only the guarded values (each with its own mutex, never two held at once). The
// received lists are written by the handlers and read by the caller after an exchange. After
// registration AddNetConfigHandler takes announcements from peers on the schedule's thread.
class NetworkConfigHandlers : public RegistrationMessageHandlers {
public:
    // A wall-clock shift larger than this is applied only over TLS with a checked certificate.
    static constexpr double MAX_UNVERIFIED_CLOCK_SHIFT_SECONDS = 24 * 3600;

    NetworkConfigHandlers( Clock& clock,
                           ThreadModel& threadModel,
                           NetworkConfig& config,
                           ConnectionFactory& connections,
                           ValueSystem& liveValues,
                           ControlMessageDoor& door,
                           MutexGuarded<CachingSignatureVerifier>* verifier,
                           StopInterface& stop );
    ~NetworkConfigHandlers() override;
    NetworkConfigHandlers( NetworkConfigHandlers const& ) = delete;
    NetworkConfigHandlers& operator=( NetworkConfigHandlers const& ) = delete;

    // One exchange. Returns after a complete reply; throws NetConfigResetRequired,
    // NetConfigBadVersion or NetConfigTimeOut, or passes on a failure to connect or send.
    void DownloadNetConfig( bool forward,
                            bool incremental,
                            unsigned highestQuestionId,
                            unsigned highestActionId,
                            unsigned highestActionStopId,
                            unsigned highestSensorStatsId,
                            SensorHashSet const& sensorHashes );

    void AddNetConfigHandler( AddNetConfigMessage const& message );
    void AddNetConfigHandler( AddNetConfigMessage const& message,
                              MessageEndpoint&,
                              StopInterface* ) override;
    void EndNetConfigHandler( EndNetConfigMessage const& message,
                              MessageEndpoint&,
                              StopInterface* ) override;
    void ClientSettingHandler( ClientSettingMessageClear const& clear,
                               ClientSettingMessageSigned const& setting,
                               AuthenticatedContext const& context ) override;
    void ValueThresholdHandler( ValueThresholdMessageClear const& clear,
                                ValueThresholdMessageSigned const& signedPart,
                                AuthenticatedContext const& context ) override;
    void EventValueHandler( EventValueMessageClear const& clear,
                            EventValueMessageSigned const& signedPart,
                            AuthenticatedContext const& context ) override;
    void AddSensorMessageHandler( AddSensorMessageClear const& clear,
                                  AddSensorMessageSigned const& signedPart,
                                  AuthenticatedContext const& context ) override;
    void ActionMessageHandler( ActionMessageClear const& clear,
                               ActionMessageSigned const& signedPart,
                               AuthenticatedContext const& context ) override;
    void ActionStopMessageHandler( ActionStopMessageClear const& clear,
                                   ActionStopMessageSigned const& signedPart,
                                   AuthenticatedContext const& context ) override;
    void SensorHashMessageHandler( SensorHashMessage const& message,
                                   AuthenticatedContext const& context ) override;
    void QueryMessageHandler( QueryMessage const& message,
                              MessageEndpoint&,
                              StopInterface* ) override;
    void CorrelationMessageHandler( Message<Implication> const& message,
                                    MessageEndpoint&,
                                    StopInterface* ) override;
    void StringRetryMessageHandler( StringRetryMessage const& message,
                                    MessageEndpoint&,
                                    StopInterface* ) override;

    // The adjustment that makes the process clock read the server's time; absent before an end
    // message, and when the shift is beyond a day and the reply did not come over checked TLS.
    std::optional<AdjustableClock::Adjustment> GetClockAdjustment() const;

    // Local wall time minus server time when the last end message was handled.
    TimeDifference GetClockDrift() const { return m_clockDrift; }

    // Whether the last exchange was refused for a computer-id collision; clears the record.
    bool TakeComputerIdCollision();

    std::string const& GetServerNameScript() const { return m_serverNameScript; }

    unsigned GetLowestActiveQuestionId() const { return m_lowestActiveQuestionId; }

    unsigned GetLowestActiveActionId() const { return m_lowestActiveActionId; }

    unsigned GetLowestActiveActionStopId() const { return m_lowestActiveActionStopId; }

    unsigned GetLowestActiveStatsId() const { return m_lowestActiveStatsId; }

    std::vector<QueryMessage> const& ReceivedQuestions() const { return m_questions; }

    std::vector<ReceivedAddSensor> const& ReceivedSensors() const { return m_sensors; }

    std::vector<SensorHashMessage> const& ReceivedSensorHashes() const { return m_sensorHashes; }

    std::vector<Message<Implication>> const& ReceivedCorrelations() const { return m_correlations; }

    std::vector<StringRetryMessage> const& ReceivedStringRetries() const { return m_stringRetries; }

    std::vector<ReceivedAction> const& ReceivedActions() const { return m_actions; }

    std::vector<ReceivedActionStop> const& ReceivedActionStops() const { return m_actionStops; }

    ValueSystem const& ReceivedValueSystem() const { return m_receivedValues; }

    // The node's own socket address as the last exchange saw it, with the listen port.
    SocketAddress const& GetOwnSocketAddress() const { return m_ownAddress; }

    void SetLimitsForTesting( RegistrationLimits const& limits ) { m_limits = limits; }

    // Reply messages handled since the last exchange began.
    std::size_t ReplyMessageCountForTesting() const { return *m_replyMessages.Lock(); }

private:
    class ReplyGate;
    class ConnectionWatch;

    // Stamps the time of receipt and counts the message.
    void Received();
    void ClearReceivedContent();
    void SetReady( bool ready );
    void WaitUntilReady();
    // Sends what changed to both neighbours, each signed item with its block as received.
    void ForwardChanges( ClientSettings const& previousSettings );
    template <typename C>
    void ForwardSigned( C const& clear, AuthenticatedBlock const& block );
    std::string HostNameForRequest( SocketAddress const& server ) const;

    Clock& m_clock;
    ThreadModel& m_threadModel;
    NetworkConfig& m_config;
    StopInterface& m_stop;
    ConnectionFactory& m_connections;
    ValueSystem& m_liveValues;
    ControlMessageDoor& m_door;
    MutexGuarded<CachingSignatureVerifier>* m_verifier;
    RegistrationLimits m_limits;

    ValueSystem m_receivedValues;
    bool m_valueSystemReceived = false;
    AuthenticatedBlock m_valueThresholdBlock;
    std::map<EventID, AuthenticatedBlock> m_eventValueBlocks;
    ClientSettings m_receivedSettings;
    std::map<std::string, AuthenticatedBlock> m_settingBlocks;
    std::vector<QueryMessage> m_questions;
    std::vector<ReceivedAddSensor> m_sensors;
    std::vector<SensorHashMessage> m_sensorHashes;
    std::vector<Message<Implication>> m_correlations;
    std::vector<StringRetryMessage> m_stringRetries;
    std::vector<ReceivedAction> m_actions;
    std::vector<ReceivedActionStop> m_actionStops;

    MutexGuarded<AbsoluteTime> m_lastReceipt;
    MutexGuarded<bool> m_endReceived;
    MutexGuarded<bool> m_resetRequired;
    MutexGuarded<bool> m_badVersion;
    MutexGuarded<bool> m_badComputerId;
    MutexGuarded<std::size_t> m_replyMessages;
    std::atomic<bool> m_overLimit{ false };
    std::atomic<bool> m_connectionEnded{ false };
    // The reply is held back until the request is out and the node's own address known.
    std::mutex m_readyMutex;
    std::condition_variable m_readyChanged;
    bool m_ready = false;

    SocketAddress m_ownAddress;
    bool m_checkedTLS = false;
    bool m_computerIdCollision = false;
    AbsoluteTime m_serverTime;
    MonotonicTime m_monotonicReceipt;
    TimeDifference m_clockDrift;
    std::string m_serverNameScript;
    unsigned m_lowestActiveQuestionId = 0;
    unsigned m_lowestActiveActionId = 0;
    unsigned m_lowestActiveActionStopId = 0;
    unsigned m_lowestActiveStatsId = 0;
};

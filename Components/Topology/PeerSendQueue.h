// PeerSendQueue.h - the queue of control messages waiting for a peer, its sending run, and the
// message buffer file that carries the queue across a restart.

#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Foundation/Exceptions.h"
#include "Foundation/Owned.h"
#include "Foundation/Range.h"
#include "Network/ClientAddress.h"
#include "Runtime/AbsoluteTime.h"
#include "Runtime/Mutex.h"
#include "Runtime/Pseudorandomizer.h"
#include "Runtime/TimeDifference.h"

class Clock;
class DatagramAckReceiver;
class MainWorkSchedule;
class MessageEndpoint;
class NetworkConfig;
class QueryMessage;
class StopInterface;
class ThreadModel;
struct WorkEvent;
struct WorkReply;

// The queue is over its limit while a sending run is already scheduled.
class TopologyManagerBufferFull : public BasicException {};

// Control messages (label and body, encoded) queued with their direction and sent, each with an
// acknowledgement, by DoSending on the sending schedule over the current connection of that
// direction. A send that fails costs the connection, not the message: it is tried next on the
// following connection. With no connection at all, questions and string hashes go to the server
// as reports and everything else is dropped. Producers on any thread; DoSending on the sending
// thread only. The queue mutex is never held while sending or while the owner's connection
// mutex is held.
class PeerSendQueue {
public:
    // One connection lent to one send. The owner keeps it alive until Release or Fail.
    struct Lease {
        void const* connection = nullptr;
        MessageEndpoint* endpoint = nullptr;
        DatagramAckReceiver* ackReceiver = nullptr;
        ClientAddress address;
    };

    // The owner's connection lists.
    class Connections {
    public:
        virtual ~Connections() = default;
        // The current connection of the direction with its use count raised; none when the
        // direction has no connection.
        virtual std::optional<Lease> AcquireConnection( bool back ) = 0;
        // The send succeeded: the use count goes down again.
        virtual void ReleaseConnection( Lease const& lease ) = 0;
        // The send failed: the use count goes down, the connection leaves its list for the
        // closing set and the nearest of the rest becomes current.
        virtual void FailConnection( Lease const& lease, bool back ) = 0;
    };

    // Where messages go that found no connection.
    class Fallback {
    public:
        virtual ~Fallback() = default;
        // An encoded report for the server; never throws for a failed send.
        virtual void SendNewReport( Range<std::uint8_t const*> report ) = 0;
        // The question as a control message in the direction; true when it was dropped.
        virtual bool SendQuestionControl( QueryMessage const& question, bool back ) = 0;
    };

    using Item = std::pair<std::vector<std::uint8_t>, bool>;

    static constexpr TimeDifference kMaximumBufferAge = TimeDifference( 600 );

    // Loads nothing: the owner calls LoadTopologyData before any thread runs.
    PeerSendQueue( Clock& clock,
                   ThreadModel& threadModel,
                   StopInterface& stop,
                   NetworkConfig& config,
                   MainWorkSchedule& sendingSchedule,
                   std::string workingFolder,
                   unsigned seed,
                   Connections& connections,
                   Fallback& fallback );
    ~PeerSendQueue();

    PeerSendQueue( PeerSendQueue const& ) = delete;
    PeerSendQueue& operator=( PeerSendQueue const& ) = delete;

    // Queues a copy for the direction (true: back) and schedules a sending run when none is.
    // TopologyManagerBufferFull when the queue is over its limit and a run is scheduled.
    void SendToPeer( Range<std::uint8_t const*> message, bool back );
    WorkReply DoSending( WorkEvent const& event );
    // From here on a running DoSending ends at its next item; the rest stays for saving.
    void SetStopping();

    // Writes the queue (emptied) to the message buffer file; on failure the items stay queued.
    void SaveTopologyData();
    // Reads every record of a message buffer file at most ten minutes old into the queue.
    void LoadTopologyData();

    std::string BufferFilePath() const;
    std::vector<Item> ItemsForTesting() const;
    bool IsSendingScheduledForTesting() const;
    // Runs hook when a save has written its new file and is about to put it in place; null ends.
    static void SetBeforeReplacingBufferForTesting( void ( *hook )() );

private:
    void ScheduleSending( MutexLock const& lock );
    WorkReply EndRun( bool quit );
    void HandleNoConnection( Item const& item, AbsoluteTime now, unsigned count );
    void ReportQuestion( QueryMessage& question, bool back );

    Clock& m_clock;
    StopInterface& m_stop;
    NetworkConfig& m_config;
    MainWorkSchedule& m_schedule;
    std::string const m_workingFolder;
    Connections& m_connections;
    Fallback& m_fallback;
    Pseudorandomizer m_random;
    Owned<Mutex*, DisposeByDeleting> m_queueMutex;
    std::deque<Item> m_queue;
    bool m_stopping = false;
    bool m_sendingScheduled = false;
};

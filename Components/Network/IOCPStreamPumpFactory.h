// IOCPStreamPumpFactory.h - the pool of engine pumps from which every accepted connection takes
// its pump: handed out without locks, counted without walking, cleaned, stopped and reset.

#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <vector>

#include "Foundation/Owned.h"
#include "Network/IOCPStreamPump.h"
#include "Network/Network.h"
#include "Network/RecyclablePool.h"
#include "Network/StreamPumpFactory.h"
#include "Runtime/ReadWriteLock.h"
#include "Runtime/RuntimeForward.h"
#include "Runtime/TimeDifference.h"

class ServerDiagnosticData;

// Pumps are made through the network and kept for the life of the pool; a pump whose connection
// has ended is handed out again. Free pumps and handed-out pumps wait on two lock-free lists; the
// handed-out list's count is the connection count. Each hand-out (and each count) looks at a few
// of the longest handed-out pumps and moves the stopped ones to the free list, so finding the
// ended connections costs a bounded amount per accept instead of a walk of every pump.
//
// Lock order: the pool lock, then a pump's own locks. Getting a pump takes the pool lock shared,
// so Reset and Clean, which hold it alone, never see a pump being handed out.
class IOCPStreamPumpFactory : public StreamPumpFactory {
public:
    // How many handed-out pumps one hand-out or count looks at.
    static constexpr unsigned kScavengeBatch = 16;

    IOCPStreamPumpFactory( Network& network,
                           ThreadModel& threadModel,
                           Clock& clock,
                           unsigned retryCount,
                           unsigned initialCount );
    // Frees every pump still pooled.
    ~IOCPStreamPumpFactory() override;

    IOCPStreamPumpFactory( IOCPStreamPumpFactory const& ) = delete;
    IOCPStreamPumpFactory& operator=( IOCPStreamPumpFactory const& ) = delete;

    StreamPump* GetStreamPump() override;
    StreamPump* GetStreamPumpByAddress( SocketAddress& address, bool currentThreadOnly ) override;
    std::map<SocketAddress, unsigned> GetHubConnectionCounts() override;
    // Pumps handed out and not yet found stopped.
    unsigned GetConnectionCount() override;
    void CleanInactiveConnections() override;
    void Stop() override;
    void Reset() override;

    // Makes the first pumps; the back end's constructor calls it.
    void Init();
    // Stops and frees every pump and makes none again; the back end's destructor calls it.
    void Clean();

    // A free pump, or null when none turns up within the retries.
    StreamPump* FastGetStreamPump();
    // The pool's size less the free pumps, without asking the pumps.
    unsigned FastGetConnectionCount();
    // "Connections Active", "Connections Stopped", "Connections Inactive".
    void GetDiagnostics( ServerDiagnosticData& data );

    // A configuration refresh may set it while another thread stops pumps.
    void SetStopWait( TimeDifference wait ) { m_stopWaitSeconds.store( wait.Seconds() ); }

    TimeDifference GetStopWait() const { return TimeDifference( m_stopWaitSeconds.load() ); }

    std::size_t PoolSizeForTesting();

    unsigned FreeCountForTesting() const { return m_free.Count(); }

private:
    using PumpList = UnixInterlockedListOfPtrs<IOCPStreamPump>;

    IOCPStreamPump* NewPump();
    // Under the pool lock, shared or alone.
    IOCPStreamPump* TakeFree();
    void HandOut( IOCPStreamPump* pump );
    void Scavenge( unsigned batch );
    // Takes a list's pumps without freeing them (the pool owns them).
    static void Drain( PumpList& list );

    Network& m_network;
    Clock& m_clock;
    Owned<ReadWriteLock*, DisposeByDeleting> m_poolLock;
    std::vector<IOCPStreamPump*> m_pool;
    PumpList m_free;
    PumpList m_handedOut;
    unsigned const m_retryCount;
    unsigned m_resetCount;
    std::atomic<double> m_stopWaitSeconds;
};

// PosixConnectionAcceptingPump.h - the POSIX accepting pump: one accept thread per listening
// address.

#pragma once

#include <functional>

#include "Foundation/Owned.h"
#include "Network/ConnectionAcceptingPump.h"
#include "Runtime/Mutex.h"
#include "Runtime/RuntimeForward.h"
#include "Runtime/Thread.h"

class Network;

namespace Posix {

class ListeningSocket;

// Accepts on a thread of its own and hands each connection to the callback. The limiter, asked
// before each accept, leaves connections in the listen queue while it returns true. Errors are
// counted, logged, flagged and followed by a 0.1-second pause; they never end the loop. Stopped
// through the listening socket, a flag and SIGUSR1; Stop must not be called from the callback.
class ConnectionAcceptingPump : public ::ConnectionAcceptingPump {
public:
    ConnectionAcceptingPump( ::Network& network,
                             ::ThreadModel& threadModel,
                             Clock& clock,
                             std::function<bool()> limiter );
    ~ConnectionAcceptingPump() override;

    ConnectionAcceptingPump( ConnectionAcceptingPump const& ) = delete;
    ConnectionAcceptingPump& operator=( ConnectionAcceptingPump const& ) = delete;

    void Start( SocketAddress const& address, AcceptFunction accept, unsigned backlog ) override;
    void Stop() override;
    bool GetErrorFlag() const override;
    void ClearErrorFlag() override;
    bool IsStoppedFlag() const override;
    // The address the last Start bound, its port filled in when port 0 was asked for; unset
    // before the first Start.
    SocketAddress GetListeningAddress() const;

private:
    void StartThread( AcceptFunction accept );
    void AcceptLoop( ListeningSocket& socket, AcceptFunction const& accept );
    bool IsStopping() const;
    void SetError( bool error );
    void Pause() const;

    ::Network& m_network;
    ::ThreadModel& m_threadModel;
    bool m_stopping;
    Owned<::Mutex*, DisposeByDeleting> m_stoppingLock;
    Owned<::Thread*, DisposeByDeleting> m_thread;
    Clock& m_clock;
    bool m_error;
    Owned<::Mutex*, DisposeByDeleting> m_errorLock;
    bool m_stopped;
    Owned<::Mutex*, DisposeByDeleting> m_stoppedLock;
    std::function<bool()> m_limiter;
    Owned<ListeningSocket*, DisposeByDeleting> m_listeningSocket;
    SocketAddress m_listeningAddress;
};

}  // namespace Posix

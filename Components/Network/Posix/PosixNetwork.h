// PosixNetwork.h - the POSIX implementation of Network.

#pragma once

#include "Foundation/Potential.h"
#include "Network/Network.h"
#include "Runtime/RuntimeForward.h"

namespace Posix {

// Opens, connects and accepts POSIX sockets. A descriptor being set up is closed before an
// exception leaves. No socket option beyond those of the socket calls is set.
class Network : public ::Network {
public:
    Network( ThreadModel& threadModel, Clock& clock );

    SocketAddress TextToSocketAddress( Text<UTF8> text ) override;
    SocketAddress IP6ToSocketAddress( IP6PortAddress const& address ) override;
    ::StreamSocket* NewStreamSocket( SocketAddress const& destination,
                                     TimeDifference timeout ) override;
    ::StreamSocket* NewStreamSocket( SocketAddress const& destination,
                                     SocketAddress const& local,
                                     TimeDifference timeout ) override;
    ::ListeningSocket* NewListeningSocket( SocketAddress const& address,
                                           unsigned backlog ) override;
    // A POSIX pump on this network's thread model and clock.
    ::StreamPump* NewStreamPump() override;

    // Sockets connected or accepted afterwards linger this many seconds on close; listening
    // sockets copy the setting when they are made.
    void SetLingerSeconds( Potential<unsigned short> seconds ) { m_linger = seconds; }

    ThreadModel& GetThreadModel() const { return m_threadModel; }

    Clock& GetClock() const { return m_clock; }

private:
    ::StreamSocket* Connect( SocketAddress const& destination,
                             SocketAddress const* local,
                             TimeDifference timeout );

    ThreadModel& m_threadModel;
    Clock& m_clock;
    Potential<unsigned short> m_linger;
};

}  // namespace Posix

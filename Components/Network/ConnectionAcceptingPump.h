// ConnectionAcceptingPump.h - accepts the connections of one listening address.

#pragma once

#include <functional>

#include "Network/Socket.h"

// Calls its callback once per accepted connection, one call at a time on a thread of its own.
// The callback returns false to go on accepting and true to end the loop; throwing
// StopException refuses the connection without counting an error, any other exception counts
// as one and sets the error flag. Every operation may be called from any thread.
class ConnectionAcceptingPump {
public:
    using AcceptFunction = std::function<bool( SocketAddress const&, OwnedStreamSocket )>;

    virtual ~ConnectionAcceptingPump() = default;
    // Stops a previous run, then listens on the address with the backlog.
    virtual void Start( SocketAddress const& address, AcceptFunction accept, unsigned backlog ) = 0;
    // Returns when no further accept call can happen.
    virtual void Stop() = 0;
    virtual bool GetErrorFlag() const = 0;
    virtual void ClearErrorFlag() = 0;
    // True before the first Start and after Stop.
    virtual bool IsStoppedFlag() const = 0;
};

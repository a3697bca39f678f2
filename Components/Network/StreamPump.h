// StreamPump.h - the driver of one connection, the receiver of its bytes and its configuration
// handle.

#pragma once

#include <cstdint>
#include <memory>

#include "Foundation/Range.h"
#include "Network/Socket.h"
#include "Runtime/TimeDifference.h"

class MessageEndpoint;
class StopInterface;

// A handle through which others change a pump's inactivity time-out; it outlives the pump and
// then throws.
class StreamPumpConfig {
public:
    virtual ~StreamPumpConfig() = default;
    virtual void SetInactivityTimeout( TimeDifference const& timeout ) = 0;
};

// Drives one connection: delivers every received range to its stream and ends the connection
// when the stream asks, the peer closes, the connection idles too long or the pump is stopped.
// Every operation may be called from any thread; Stop must not be called from inside the
// pump's own Receive.
class StreamPump {
public:
    // Receives what arrived on a connection, never concurrently with itself for one pump. An
    // empty range announces the end of the connection and is final. A nonzero result asks the
    // pump to end the connection.
    class Stream {
    public:
        virtual ~Stream() = default;
        virtual int Receive( Range<std::uint8_t const*> data,
                             MessageEndpoint& endpoint,
                             StopInterface* stop ) = 0;
    };

    virtual ~StreamPump() = default;

    // Takes the socket (a previous connection of this pump is stopped first) and starts
    // delivering to the stream; the client address becomes the endpoint's send address.
    virtual void Start( OwnedStreamSocket socket,
                        SocketAddress const& client,
                        TimeDifference const& inactivity,
                        std::shared_ptr<Stream> stream ) = 0;
    // Unset when the pump holds no connection.
    virtual SocketAddress GetClientAddress() = 0;
    virtual void SetClientAddress( SocketAddress const& address ) = 0;
    virtual void Stop() = 0;
    // True when the pump holds no connection or has finished with it; it may then start again.
    virtual bool IsStoppedFlag() = 0;
    virtual bool HasBeenClosed() = 0;
    virtual std::shared_ptr<MessageEndpoint> GetSharedEndpoint() = 0;
    // 0 without a connection.
    virtual TimeDifference GetInactivityTimeout() const = 0;
    virtual void SetInactivityTimeout( TimeDifference const& timeout ) = 0;
    virtual std::shared_ptr<StreamPumpConfig> GetSharedConfig() = 0;
};

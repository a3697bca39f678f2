// StreamPump.h - the receiver interface through which a connection delivers its bytes.

#pragma once

#include <cstdint>

#include "Foundation/Range.h"

class MessageEndpoint;
class StopInterface;

// The driver of one connection; its back ends are built by the socket layers.
class StreamPump {
public:
    // Receives what arrived on a connection. An empty range announces the end of the connection
    // and is final. A nonzero result asks the pump to end the connection.
    class Stream {
    public:
        virtual ~Stream() = default;
        virtual int Receive( Range<std::uint8_t const*> data,
                             MessageEndpoint& endpoint,
                             StopInterface* stop ) = 0;
    };

    virtual ~StreamPump() = default;
};

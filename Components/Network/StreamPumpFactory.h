// StreamPumpFactory.h - the pool of pumps of one back end, and the factory of stream filters.

#pragma once

#include <map>
#include <memory>

#include "Network/StreamPump.h"

// Pumps belong to the pool; callers never delete them. Every operation may be called from any
// thread.
class StreamPumpFactory {
public:
    virtual ~StreamPumpFactory() = default;
    // An idle pump: a stopped one is reused before a new one is made.
    virtual StreamPump* GetStreamPump() = 0;
    // The first pump whose client address equals the address; with currentThreadOnly the POSIX
    // back end considers only the pump whose receiving runs on the calling thread. Null if none.
    virtual StreamPump* GetStreamPumpByAddress( SocketAddress& address,
                                                bool currentThreadOnly ) = 0;
    // Running pumps whose client address has port 0, counted per client address.
    virtual std::map<SocketAddress, unsigned> GetHubConnectionCounts() = 0;
    // Pumps that are not stopped.
    virtual unsigned GetConnectionCount() = 0;
    virtual void CleanInactiveConnections() = 0;
    virtual void Stop() = 0;
    virtual void Reset() = 0;
};

// Makes the filter that stands in front of a stream, sees the raw bytes first and passes what it
// decodes on to the inner stream.
class StreamFilterFactory {
public:
    virtual ~StreamFilterFactory() = default;
    virtual std::shared_ptr<StreamPump::Stream> NewStreamFilter(
        std::shared_ptr<StreamPump::Stream> inner ) = 0;
};

// ProtocolDescriptor.h - recognises a protocol from the first bytes of an accepted connection.

#pragma once

#include <cstdint>
#include <memory>

#include "Foundation/Range.h"
#include "Network/StreamPump.h"

class ProtocolDescriptor {
public:
    virtual ~ProtocolDescriptor() = default;
    // How many leading bytes are needed before HeaderMatches can decide.
    virtual unsigned RequiredBytes() = 0;
    // Whether the bytes seen so far (at least RequiredBytes of them) begin this protocol.
    virtual bool HeaderMatches( Range<std::uint8_t const*> data ) = 0;
    // The stream that handles the connection, passing what it decodes to inner.
    virtual std::shared_ptr<StreamPump::Stream> GetStream(
        std::shared_ptr<StreamPump::Stream> inner ) = 0;
};

// MessageEndpoint.h - the sending side of one connection as a receiver sees it.

#pragma once

#include <cstdint>
#include <memory>

#include "Foundation/Range.h"
#include "Network/ClientAddress.h"

// The send address names the peer the received bytes came from; the destination address is
// what higher layers learn the peer calls itself. Both are unset unless given.
class MessageEndpoint {
public:
    MessageEndpoint() = default;

    MessageEndpoint( ClientAddress const& sendAddress, ClientAddress const& destination )
        : m_sendAddress( sendAddress ), m_destinationAddress( destination ) {}

    virtual ~MessageEndpoint() = default;

    // Throws when the connection is gone.
    virtual void Send( Range<std::uint8_t const*> data ) = 0;
    virtual void Shutdown() = 0;

    virtual void SetDestinationAddress( ClientAddress const& address ) {
        m_destinationAddress = address;
    }

    virtual void DisposeSocket() {}

    virtual ClientAddress const& GetSendAddress() const { return m_sendAddress; }

    virtual ClientAddress const& GetDestinationAddress() const { return m_destinationAddress; }

    // An endpoint for the same connection that may be kept beyond the current receive call.
    virtual std::shared_ptr<MessageEndpoint> GetSharedEndpoint() = 0;

    virtual bool IsUsingTLS() const { return false; }

protected:
    ClientAddress m_sendAddress;
    ClientAddress m_destinationAddress;
};

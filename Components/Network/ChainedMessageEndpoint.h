// ChainedMessageEndpoint.h - the base of endpoints that transform outgoing bytes and pass them on.

#pragma once

#include "Network/MessageEndpoint.h"

// Answers every address and life-cycle question by asking the endpoint beneath, so that a
// transforming endpoint looks like the connection it wraps. The inner endpoint must outlive
// this one; derived classes keep it alive.
class ChainedMessageEndpoint : public MessageEndpoint {
public:
    explicit ChainedMessageEndpoint( MessageEndpoint& inner ) : m_inner( inner ) {}

    void Send( Range<std::uint8_t const*> data ) override = 0;

    void Shutdown() override { m_inner.Shutdown(); }

    void SetDestinationAddress( ClientAddress const& address ) override {
        m_inner.SetDestinationAddress( address );
    }

    void DisposeSocket() override { m_inner.DisposeSocket(); }

    ClientAddress const& GetSendAddress() const override { return m_inner.GetSendAddress(); }

    ClientAddress const& GetDestinationAddress() const override {
        return m_inner.GetDestinationAddress();
    }

    std::shared_ptr<MessageEndpoint> GetSharedEndpoint() override = 0;

protected:
    MessageEndpoint& m_inner;
};

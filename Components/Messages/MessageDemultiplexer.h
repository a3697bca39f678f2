// MessageDemultiplexer.h - dispatch of received datagrams by label, and reflection connections.

#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "Foundation/Exceptions.h"
#include "Foundation/FieldCodecs.h"
#include "Foundation/Potential.h"
#include "Messages/MessageLabel.h"
#include "Network/DatagramFraming.h"
#include "Network/DatagramLimits.h"
#include "Network/MessageEndpoint.h"
#include "Network/StreamPump.h"

// Whoever takes over reflection connections: the agent's topology or the server's reflector.
class ReflectionMessageHandler {
public:
    class InvalidReflectionMessage : public DetailedException {
    public:
        explicit InvalidReflectionMessage( std::string const& text )
            : DetailedException( "InvalidReflectionMessage:  " + text ) {}
    };

    virtual ~ReflectionMessageHandler() = default;
    virtual bool RequireDestinationToMatchSendAddress() = 0;
    virtual void AcceptReflectionEndpoint( std::shared_ptr<MessageEndpoint> endpoint,
                                           std::shared_ptr<DatagramAckReceiver> receiver,
                                           ClientAddress address ) = 0;

    // The address a reflection message announces; empty when the datagram is not one. Throws
    // InvalidReflectionMessage when the match is required and the announced address is not the
    // one the connection talks to.
    Potential<ClientAddress> TryParseReflectionMessage( MessageLabel const& label,
                                                        Range<std::uint8_t const*> datagram,
                                                        ClientAddress sendAddress );
};

// Not an error: carries a reflection connection out of the demultiplexer to the stream adapter
// that owns the connection.
class ReflectionMessageShortCircuit : public DatagramReflectionSwitch {
public:
    ReflectionMessageShortCircuit( ReflectionMessageHandler& handler, ClientAddress address )
        : m_handler( handler ), m_address( std::move( address ) ) {}

    void TakeOver( std::shared_ptr<MessageEndpoint> endpoint,
                   std::shared_ptr<DatagramAckReceiver> receiver ) const override {
        m_handler.AcceptReflectionEndpoint( std::move( endpoint ), std::move( receiver ),
                                            m_address );
    }

    ReflectionMessageHandler& Handler() const { return m_handler; }

    ClientAddress const& Address() const { return m_address; }

private:
    ReflectionMessageHandler& m_handler;
    ClientAddress m_address;
};

// Hands each datagram's body to the handler installed for its label (version, then code; the
// addresses take no part). Called from the threads of several connections at once: handlers
// are installed before messages flow and only read afterwards, and each call runs on its own
// reference to the entry, so replacing an entry does not disturb a running handler.
class MessageDemultiplexer : public StreamPump::Stream {
public:
    using Handler =
        std::function<void( Range<std::uint8_t const*>, MessageEndpoint&, StopInterface* )>;
    using Forwarder =
        std::function<bool( MessageLabel const&, Range<std::uint8_t const*>, MessageEndpoint& )>;

    template <typename M>
    using MessageHandler = std::function<void( M const&, MessageEndpoint&, StopInterface* )>;

    // What the table holds for a message type: the protocol and the handler of parsed messages.
    // Octets after the message are ignored.
    template <typename P, typename M>
    class HandlerBinding {
    public:
        HandlerBinding( P const& protocol, MessageHandler<M> handler )
            : m_protocol( protocol ), m_handler( std::move( handler ) ) {}

        void operator()( Range<std::uint8_t const*> body,
                         MessageEndpoint& endpoint,
                         StopInterface* stop ) const {
            // Default construction, not value-initialisation: a block holds 64 KiB it need not
            // zero.
            M message;
            FieldOperator<P, M>::Read( body, m_protocol, message );
            m_handler( message, endpoint, stop );
        }

    private:
        P m_protocol;
        MessageHandler<M> m_handler;
    };

    // 1 for the empty datagram that ends a connection, 0 for every other. Exceptions of the label
    // reader and of handlers end the connection and are not caught here.
    int Receive( Range<std::uint8_t const*> datagram,
                 MessageEndpoint& endpoint,
                 StopInterface* stop ) override;

    // Replaces any handler of the same type and intent.
    template <typename P, typename M>
    void InstallHandler( P const& protocol,
                         MessageIntent const& intent,
                         MessageHandler<M> handler ) {
        InstallRawHandler( SimpleMessageLabel( 1, NameOf<M>(), intent ),
                           HandlerBinding<P, M>( protocol, std::move( handler ) ) );
    }

    void InstallRawHandler( SimpleMessageLabel const& label, Handler handler );

    void SetForwarder( Forwarder forwarder ) { m_forwarder = std::move( forwarder ); }

    // Not owned; null turns reflection off.
    void SetReflectionHandler( ReflectionMessageHandler* handler ) {
        m_reflectionHandler = handler;
    }

private:
    std::map<MessageLabel, std::shared_ptr<Handler const>> m_handlers;
    Forwarder m_forwarder;
    ReflectionMessageHandler* m_reflectionHandler = nullptr;
};

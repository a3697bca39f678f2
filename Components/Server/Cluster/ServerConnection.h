// ServerConnection.h - this server's outgoing connection to one peer server of its cluster.

#pragma once

#include <memory>
#include <string>

#include "Foundation/Owned.h"
#include "Network/ClientAddress.h"
#include "Network/ConnectionFactory.h"
#include "Runtime/MonotonicTime.h"
#include "Runtime/TimeDifference.h"

class Clock;
class MessageEndpoint;
class Network;
class StopInterface;

// Named by the peer's "host:port" as the database lists it. Offers the connection's shared
// endpoint to the batch senders; whatever the peer sends is discarded. Used by one thread at a
// time.
class ServerConnection {
public:
    ServerConnection( ConnectionFactory& factory, std::string const& name );
    ~ServerConnection();

    // Takes over everything, the open connection too; the source is left disconnected with an
    // empty name.
    ServerConnection( ServerConnection&& other ) noexcept;

    ServerConnection( ServerConnection const& ) = delete;
    ServerConnection& operator=( ServerConnection const& ) = delete;

    // Drops the held connection, resolves the name and connects; throws on failure and then
    // stays disconnected.
    void Reconnect( Network& network,
                    StopInterface& stop,
                    Clock& clock,
                    TimeDifference connectTimeout );
    void Disconnect();

    bool IsDisconnected() const;

    // A failed check when disconnected.
    std::shared_ptr<MessageEndpoint> GetSharedEndpoint() const;

    std::string const& GetName() const { return m_name; }

    ClientAddress const& GetSendAddress() const { return m_sendAddress; }

    ClientAddress const& GetDestinationAddress() const { return m_destinationAddress; }

    // Holds the endpoint as if connected, for tests of the senders' failure paths.
    void SetEndpointForTesting( std::shared_ptr<MessageEndpoint> endpoint );

    bool failed = false;
    MonotonicTime failureTime;
    MonotonicTime lastConnectTime;

private:
    ConnectionFactory& m_factory;
    std::string m_name;
    Owned<ConnectionFactory::Connection*, DisposeByDeleting> m_connection;
    std::shared_ptr<MessageEndpoint> m_testEndpoint;
    ClientAddress m_destinationAddress;
    ClientAddress m_sendAddress;
};

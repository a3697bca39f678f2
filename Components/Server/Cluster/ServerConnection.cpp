// ServerConnection.cpp - connecting to a peer server and dropping what it sends.

#include "Server/Cluster/ServerConnection.h"

#include <utility>

#include "Foundation/Assertions.h"
#include "Foundation/LogStream.h"
#include "Network/EngineStreamSocket.h"
#include "Network/HostAndPort.h"
#include "Network/MessageEndpoint.h"
#include "Runtime/Clock.h"

ServerConnection::ServerConnection( ConnectionFactory& factory, std::string const& name )
    : m_factory( factory ), m_name( name ) {}

ServerConnection::ServerConnection( ServerConnection&& other ) noexcept
    : failed( other.failed ),
      failureTime( other.failureTime ),
      lastConnectTime( other.lastConnectTime ),
      m_factory( other.m_factory ),
      m_name( std::exchange( other.m_name, std::string() ) ),
      m_connection( std::move( other.m_connection ) ),
      m_testEndpoint( std::move( other.m_testEndpoint ) ),
      m_destinationAddress( other.m_destinationAddress ),
      m_sendAddress( other.m_sendAddress ) {}

ServerConnection::~ServerConnection() {
    try {
        Disconnect();
    } catch ( ... ) {
    }
}

void ServerConnection::Reconnect( Network& network,
                                  StopInterface& stop,
                                  Clock& clock,
                                  TimeDifference connectTimeout ) {
    KORVEL_LOG( 40, "Reconnect to server: " << m_name << std::endl );
    if ( !IsDisconnected() ) {
        Disconnect();
    }
    SocketAddress address;
    try {
        address = ResolveHost( network, stop, m_name );
    } catch ( ... ) {
        KORVEL_LOG( 0, "Failed to resolve cluster host name, name= " << m_name << " - "
                                                                     << WhatOfCaughtException()
                                                                     << std::endl );
        throw;
    }
    KORVEL_LOG( 40, "Resolved server name " << m_name << " to address " << address.ToString()
                                            << std::endl );
    try {
        m_connection = m_factory.Connect( address, std::make_shared<IgnoreStream>(), connectTimeout,
                                          TimeDifference( 3600 ) );
    } catch ( ... ) {
        KORVEL_LOG( 0, "Failed to connect to cluster host, name= "
                           << m_name << ", address=" << address.ToString() << " - "
                           << WhatOfCaughtException() << std::endl );
        throw;
    }
    std::shared_ptr<MessageEndpoint> const endpoint = m_connection->GetSharedEndpoint();
    m_destinationAddress = endpoint->GetDestinationAddress();
    m_sendAddress = endpoint->GetSendAddress();
    KORVEL_LOG( 40, "Connected to server: " << m_name << std::endl );
    failed = false;
    lastConnectTime = clock.NowMonotonic();
}

void ServerConnection::Disconnect() {
    if ( !IsDisconnected() ) {
        KORVEL_LOG( 40, "Disconnect from server: " << m_name << std::endl );
        m_connection.Reset();
        m_testEndpoint.reset();
    }
    KORVEL_LOG( 40, "Disconnected from server: " << m_name << std::endl );
}

bool ServerConnection::IsDisconnected() const {
    return m_connection.Get() == nullptr && !m_testEndpoint;
}

std::shared_ptr<MessageEndpoint> ServerConnection::GetSharedEndpoint() const {
    KORVEL_ASSERT( !IsDisconnected() );
    return m_testEndpoint ? m_testEndpoint : m_connection->GetSharedEndpoint();
}

void ServerConnection::SetEndpointForTesting( std::shared_ptr<MessageEndpoint> endpoint ) {
    m_testEndpoint = std::move( endpoint );
    m_sendAddress = m_testEndpoint->GetSendAddress();
    m_destinationAddress = m_testEndpoint->GetDestinationAddress();
}

// SensorEnvironment.cpp - the sensor processes' environment variables.

#include "Client/Sensors/SensorEnvironment.h"

#include <arpa/inet.h>

#include "Config/AppConfig.h"
#include "Foundation/ExecutableInfo.h"
#include "Network/ClientAddress.h"
#include "Network/SocketAddress.h"
#include "Runtime/ChildProcessOptions.h"
#include "Runtime/ThreadModel.h"

SensorEnvironment::SensorEnvironment( ThreadModel const& threadModel )
    : m_lock( threadModel.NewReadWriteLock() ) {}

void SensorEnvironment::SetClientAddress( ClientAddress const& address ) {
    std::string const ip = address.Address().AddressToString();
    std::string const natIP = address.NATAddress().AddressToString();
    WriteLock lock = LockForWriting( *m_lock );
    if ( ip != m_variables.clientIP || natIP != m_variables.clientNatIP ) {
        ++m_variables.version;
        m_variables.clientIP = ip;
        m_variables.clientNatIP = natIP;
    }
}

void SensorEnvironment::SetServer( std::string const& serverName,
                                   SocketAddress const& serverAddress,
                                   AppConfig const& settings ) {
    std::string const ip = serverAddress.AddressToString();
    std::string port;
    try {
        port = std::to_string( ntohs( GetAddressPort( serverAddress ) ) );
    } catch ( ... ) {
    }
    std::string const nameList = settings.GetStringOr( "ServerNameList", "" );
    WriteLock lock = LockForWriting( *m_lock );
    m_variables.serverName = serverName;
    m_variables.serverIP = ip;
    m_variables.serverPort = port;
    m_variables.serverNameList = nameList;
}

void SensorEnvironment::SetComputerID( std::uint32_t id ) {
    WriteLock lock = LockForWriting( *m_lock );
    m_variables.computerID = std::to_string( id );
}

void SensorEnvironment::SetListenPort( std::uint32_t port ) {
    WriteLock lock = LockForWriting( *m_lock );
    m_variables.listenPort = std::to_string( port );
}

void SensorEnvironment::SetSOAPPort( std::uint32_t port ) {
    WriteLock lock = LockForWriting( *m_lock );
    m_variables.soapPort = std::to_string( port );
}

std::uint32_t SensorEnvironment::GetVersion() const {
    ReadLock lock = LockForReading( *m_lock );
    return m_variables.version;
}

void SensorEnvironment::AddIfNotEmptyString( ChildProcessOptions& options,
                                             char const* name,
                                             std::string const& value ) const {
    if ( !value.empty() ) {
        options.Env( name, value );
    }
}

void SensorEnvironment::AddEnvironmentVariables( ChildProcessOptions& options ) const {
    options.Env( "KORVEL_CLIENT_ROOT", ExecutableInfo::GetExecutableFolderPath() );
    options.Env( "KORVEL_CLIENT_EXECUTABLE", ExecutableInfo::GetExecutablePath() );
    options.Env( "KORVEL_CLIENT_VERSION", ExecutableInfo::GetExeVersion() );
    ReadLock lock = LockForReading( *m_lock );
    AddIfNotEmptyString( options, "KORVEL_CLIENT_IP", m_variables.clientIP );
    AddIfNotEmptyString( options, "KORVEL_CLIENT_NAT_IP", m_variables.clientNatIP );
    AddIfNotEmptyString( options, "KORVEL_CLIENT_LISTEN_PORT", m_variables.listenPort );
    AddIfNotEmptyString( options, "KORVEL_CLIENT_SOAP_PORT", m_variables.soapPort );
    AddIfNotEmptyString( options, "KORVEL_COMPUTER_ID", m_variables.computerID );
    AddIfNotEmptyString( options, "KORVEL_SERVER_NAME", m_variables.serverName );
    AddIfNotEmptyString( options, "KORVEL_SERVER_IP", m_variables.serverIP );
    AddIfNotEmptyString( options, "KORVEL_SERVER_PORT", m_variables.serverPort );
    AddIfNotEmptyString( options, "KORVEL_SERVER_NAME_LIST", m_variables.serverNameList );
}

// ServerNetworkSteps.cpp - the server's networks, completion ports, acceptors and listening
// addresses.

#include "Server/Core/ServerNetworkSteps.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <exception>

#include "Config/AppConfig.h"
#include "Foundation/LogStream.h"
#include "Logging/MemoryStatistics.h"
#include "Network/ConnectionFactory.h"
#include "Network/HostAndPort.h"
#include "Network/IOCPStreamPump.h"
#include "Network/Linux/ListeningSocket.h"
#include "Network/Linux/Network.h"
#include "Runtime/CurrentThread.h"
#include "Runtime/Pseudorandomizer.h"
#include "Runtime/StopEvent.h"
#include "Runtime/StopException.h"
#include "Server/Config/ServerListenSettings.h"
#include "Server/Core/KorvelServerInitFailed.h"

namespace {

unsigned Bounded(
    AppConfig const& config, char const* key, unsigned defaultValue, unsigned low, unsigned high ) {
    return config.GetNumericWith( key, defaultValue ).Min( low ).Max( high ).Get();
}

// A whole percentage of the processors as a fraction.
double Percent( AppConfig const& config, char const* key, unsigned defaultValue ) {
    return Bounded( config, key, defaultValue, 0, 100 ) / 100.0;
}

// The values of one network's throttle and send-operation settings, in the constructor's terms.
struct NetworkSettings {
    unsigned sendOpAllocLimit;
    unsigned socketSendOpPendingLimit;
    std::string throttleSubnetsPath;
    unsigned bytesPerSecondLimit;
    unsigned bufferedTimeLimitSeconds;
    unsigned sleepThresholdMilliseconds;
};

Owned<Linux::Network*> MakeNetwork( unsigned maxBytesPerSend,
                                    unsigned acceptFailureTimeout,
                                    NetworkSettings const& s,
                                    Clock& clock,
                                    ThreadModel& threadModel,
                                    StopInterface& stop,
                                    Pseudorandomizer& random ) {
    return Create<Linux::Network>(
        maxBytesPerSend, clock, threadModel, random.GetWord(), acceptFailureTimeout,
        s.sendOpAllocLimit, s.socketSendOpPendingLimit, s.throttleSubnetsPath,
        s.bytesPerSecondLimit, s.bufferedTimeLimitSeconds, s.sleepThresholdMilliseconds, stop );
}

// Resolves the name; a failure is logged and waited on as the start-up requires.
SocketAddress ResolveListenAddress( Network& network,
                                    StopEvent& stop,
                                    std::string const& name,
                                    unsigned port,
                                    char const* what,
                                    TimeDifference retryWait ) {
    SocketAddress address;
    try {
        address = ResolveHost( network, stop, name, port );
    } catch ( std::exception const& e ) {
        std::string const detail = e.what();
        KORVEL_LOG( 0, "Unable to resolve " << what << " host name: " << detail
                                            << ".  Either host name is invalid or DNS is not "
                                               "working, will try again in 1 minute." );
        if ( !stop.WaitFor( retryWait ) ) {
            throw KorvelServerInitFailed( detail );
        }
    }
    if ( stop.IsStopped() ) {
        throw StopException();
    }
    return address;
}

SocketAddress SOAPIPv6Address( ServerListenSettings const& settings, SocketAddress const& soap ) {
    if ( settings.disableSOAPIPv6 || soap.IsIP6Address() ) {
        return SocketAddress();
    }
    Potential<std::string> const name = SOAPIPv6Name( settings.soapName );
    sockaddr_in6 address{};
    if ( !name.Exists() || inet_pton( AF_INET6, name.Get().c_str(), &address.sin6_addr ) != 1 ) {
        KORVEL_LOG( 80, "Could not make IPv6 SOAP address." );
        return SocketAddress();
    }
    address.sin6_family = AF_INET6;
    address.sin6_port = htons( static_cast<unsigned short>( settings.soapPort ) );
    return Posix::MakeSocketAddress( address );
}

void ConfigureAndStart( IOCPNetwork& network, IOCPSettings const& s ) {
    network.SetConcurrency( s.concurrency, s.threadCount, s.threadResetInterval,
                            s.queueCompletionTimeout, s.maxThreadCount, s.eventsPerEPollWait,
                            s.epollWaitTimeout, s.epollWaitThreadCount,
                            s.pendingSocketThreadCount );
    network.Start();
}

bool HasNoFamily( SocketAddress const& address ) {
    return address.Family().FamilyCode() == NoSocketAddressFamily().FamilyCode();
}

}  // namespace

void InitServerThreadAffinity( AppConfig const& config,
                               Pseudorandomizer& random,
                               ThreadAffinitySetter const& setAffinity ) {
    if ( !config.GetBoolOr( "SetThreadAffinityFlag", false ) ) {
        return;
    }
    unsigned const normalBegin = Bounded( config, "NormalThreadRangeBegin", 25, 0, 100 );
    unsigned const normalEnd = Bounded( config, "NormalThreadRangeEnd", 100, 0, 100 );
    double const detachedBegin = Percent( config, "DetachedThreadRangeBegin", normalBegin );
    double const detachedEnd = Percent( config, "DetachedThreadRangeEnd", normalEnd );
    double const logBegin = Percent( config, "LogThreadRangeBegin", normalBegin );
    double const logEnd = Percent( config, "LogThreadRangeEnd", normalEnd );
    double const scriptBegin = Percent( config, "ScriptThreadRangeBegin", normalBegin );
    double const scriptEnd = Percent( config, "ScriptThreadRangeEnd", normalEnd );
    double const iocpBegin = Percent( config, "IOCPThreadRangeBegin", 0 );
    double const iocpEnd = Percent( config, "IOCPThreadRangeEnd", 75 );

    setAffinity( random.GetWord(), NormalThread, normalBegin / 100.0, normalEnd / 100.0 );
    setAffinity( random.GetWord(), DetachedThread, detachedBegin, detachedEnd );
    setAffinity( random.GetWord(), LogThread, logBegin, logEnd );
    setAffinity( random.GetWord(), ScriptThread, scriptBegin, scriptEnd );
    setAffinity( random.GetWord(), IOCPThread, iocpBegin, iocpEnd );
}

void InitServerMemoryConfig( AppConfig const& config ) {
    InitMemoryPool( config );
}

void SetServerGlobalConfigFlags( AppConfig const& config ) {
    SetRecycleReadUntilClosedOpsFlag( false );
    if ( config.GetBoolOr( "RecycleReadUntilClosedOps", true ) ) {
        SetRecycleReadUntilClosedOpsFlag( true );
    }
}

ServerNetworks::ServerNetworks() = default;
ServerNetworks::ServerNetworks( ServerNetworks&& ) noexcept = default;
ServerNetworks& ServerNetworks::operator=( ServerNetworks&& ) noexcept = default;
ServerNetworks::~ServerNetworks() = default;

ServerNetworks InitServerNetworks( AppConfig const& config,
                                   Clock& clock,
                                   ThreadModel& threadModel,
                                   StopInterface& stop,
                                   Pseudorandomizer& random,
                                   std::string const& serverFolder ) {
    unsigned const maxBytesPerSend = Bounded( config, "MaxBytesPerSend", 14000, 1, 65536 );
    unsigned const acceptFailureTimeout =
        Bounded( config, "AcceptFailureTimeoutInSeconds", 240, 1, 3600 );
    NetworkSettings client;
    client.sendOpAllocLimit = Bounded( config, "SendOpAllocLimit", 6000000, 0, 1000000000 );
    client.socketSendOpPendingLimit =
        Bounded( config, "SocketSendOpPendingLimit", client.sendOpAllocLimit + 1, 1, 1000000000 );
    client.throttleSubnetsPath =
        config.GetStringOr( "ThrottleSubnetsPath", serverFolder + "/ThrottleSubnets.txt" );
    client.bytesPerSecondLimit =
        Bounded( config, "BytesPerSecondLimit", 1073741824, 0, 4294967295u );
    client.bufferedTimeLimitSeconds = Bounded( config, "BufferedTimeLimitInSeconds", 60, 0, 86400 );
    client.sleepThresholdMilliseconds =
        Bounded( config, "SleepThresholdInMilliseconds", 20, 0, 4000 );

    ServerNetworks networks;
    networks.network = MakeNetwork( maxBytesPerSend, acceptFailureTimeout, client, clock,
                                    threadModel, stop, random );
    networks.network->SetThrottleDisabledFlag( config.GetBoolOr( "ThrottleDisabledFlag", true ) );
    unsigned const sendOpSoftLimit = Bounded( config, "SendOpSoftLimit", 3000000, 0, 1000000000 );
    networks.network->SetSendOpSoftLimit( sendOpSoftLimit );

    NetworkSettings api;
    api.sendOpAllocLimit =
        Bounded( config, "SOAPSendOpAllocLimit", client.sendOpAllocLimit, 0, 1000000000 );
    // Unlike the client network's, this limit may be 0.
    api.socketSendOpPendingLimit = Bounded( config, "SOAPSocketSendOpPendingLimit",
                                            client.socketSendOpPendingLimit, 0, 1000000000 );
    api.throttleSubnetsPath =
        config.GetStringOr( "APIThrottleSubnetsPath", serverFolder + "/APIThrottleSubnets.txt" );
    api.bytesPerSecondLimit =
        Bounded( config, "APIBytesPerSecondLimit", 1073741824, 0, 4294967295u );
    api.bufferedTimeLimitSeconds = Bounded( config, "APIBufferedTimeLimitInSeconds", 60, 0, 86400 );
    api.sleepThresholdMilliseconds =
        Bounded( config, "APISleepThresholdInMilliseconds", 20, 0, 4000 );
    networks.soapNetwork =
        MakeNetwork( maxBytesPerSend, acceptFailureTimeout, api, clock, threadModel, stop, random );
    networks.soapNetwork->SetThrottleDisabledFlag(
        config.GetBoolOr( "APIThrottleDisabledFlag", true ) );
    networks.soapNetwork->SetSendOpSoftLimit(
        Bounded( config, "APISendOpSoftLimit", sendOpSoftLimit, 0, 1000000000 ) );

    networks.connectionFactory =
        Create<ConnectionFactory>( *networks.network, clock, threadModel, stop );
    return networks;
}

ServerIOCPSettings ReadServerIOCPSettings( AppConfig const& config, unsigned processorCount ) {
    ServerIOCPSettings settings;
    settings.network = ReadIOCPSettings( config, IOCPNetworkKind::Agents, processorCount );
    settings.soapNetwork = ReadIOCPSettings( config, IOCPNetworkKind::API, processorCount );
    return settings;
}

void ConfigServerIOCP( AppConfig const& config,
                       Linux::Network& network,
                       Linux::Network& soapNetwork,
                       NetworkStarted const& started ) {
    ServerIOCPSettings const settings = ReadServerIOCPSettings( config, GetProcessorCount() );
    ConfigureAndStart( network, settings.network );
    started( "Network", network );
    ConfigureAndStart( soapNetwork, settings.soapNetwork );
    started( "SOAP Network", soapNetwork );
}

ServerPumps::ServerPumps() = default;
ServerPumps::ServerPumps( ServerPumps&& ) noexcept = default;
ServerPumps& ServerPumps::operator=( ServerPumps&& ) noexcept = default;
ServerPumps::~ServerPumps() = default;

ServerPumps CreateServerPumps( AppConfig const& config,
                               Linux::Network& network,
                               ThreadModel& threadModel,
                               Clock& clock ) {
    ServerPumps pumps;
    pumps.caPump = Create<Linux::ConnectionAcceptingPump>( network );
    pumps.soapPump = Create<Linux::ConnectionAcceptingPump>( network );
    pumps.soapIP6Pump = Create<Linux::ConnectionAcceptingPump>( network );
    unsigned const retryCount = Bounded( config, "StreamPumpRetryCount", 1, 0, 10000 );
    unsigned const initialCount = Bounded( config, "StreamPumpInitialCount", 100, 0, 10000 );
    pumps.streamPumpFactory =
        Create<Linux::StreamPumpFactory>( network, threadModel, clock, retryCount, initialCount );
    pumps.soapStreamPumpFactory =
        Create<Linux::StreamPumpFactory>( network, threadModel, clock, retryCount, initialCount );
    return pumps;
}

ServerListenAddresses InitServerListenSockets( AppConfig const& config,
                                               Network& network,
                                               StopEvent& stop,
                                               TimeDifference retryWait ) {
    ServerListenSettings const settings = ReadServerListenSettings( config );
    ServerListenAddresses addresses;
    addresses.server = ResolveListenAddress( network, stop, settings.serverName,
                                             settings.serverPort, "server", retryWait );
    addresses.soap = ResolveListenAddress( network, stop, settings.soapName, settings.soapPort,
                                           "SOAP server", retryWait );
    addresses.soapIPv6 = SOAPIPv6Address( settings, addresses.soap );

    KORVEL_LOG( 80, "Server names resolved." );
    KORVEL_LOG( 80, "Server Address: " << addresses.server.ToString() );
    KORVEL_LOG( 80, "SOAP Address: " << addresses.soap.ToString() );
    if ( HasNoFamily( addresses.soapIPv6 ) ) {
        KORVEL_LOG( 80, "SOAP IPv6 Address: Not listening on IPv6." );
    } else {
        KORVEL_LOG( 80, "SOAP IPv6 Address: " << addresses.soapIPv6.ToString() );
    }
    return addresses;
}

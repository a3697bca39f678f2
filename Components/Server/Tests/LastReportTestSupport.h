// LastReportTestSupport.h - last reports and registration requests of made-up agents, and the
// database facade with a status cache handed to its registration service.

#pragma once

#include <string>

#include "Logging/ActivityCounters.h"
#include "Messages/RingMessages.h"
#include "Messages/TimeCodecs.h"
#include "Network/Posix/PosixNetwork.h"
#include "SOAP/Caches/SOAPSystemStatusCache.h"
#include "Server/Tests/DatabaseFacadeFixture.h"

// What a made-up agent reports; the defaults pass every identity check.
struct AgentReport {
    std::string host = "agent";
    unsigned lastOctet = 2;
    double minutesAgo = 1;
    unsigned computerId = 1;
    unsigned registrationCount = 1;
    unsigned buildNumber = 100;
    unsigned version = TheMinClientVersion();
    unsigned keyCrc = 0;
};

inline ActivityCounters AgentCounters( AgentReport const& agent ) {
    ActivityCounters counters;
    counters.Set( ActivityCounters::serverKeyChecksum, agent.keyCrc );
    counters.Set( ActivityCounters::registrationCount, agent.registrationCount );
    counters.Set( ActivityCounters::computerID, agent.computerId );
    counters.Set( ActivityCounters::versionParts, 11 );
    counters.Set( ActivityCounters::versionParts + 3, agent.buildNumber );
    return counters;
}

inline SocketAddress AgentAddress( unsigned lastOctet ) {
    return Posix::MakeIP4SocketAddress( 10, 0, 0, static_cast<unsigned char>( lastOctet ), 17472 );
}

inline LastReportMessage MakeAgentReport( AgentReport const& agent, AbsoluteTime now ) {
    SocketAddress const address = AgentAddress( agent.lastOctet );
    return LastReportMessage( now - TimeDifference( agent.minutesAgo * 60 ),
                              ClientAddress( address, address ), AgentCounters( agent ),
                              MakeUTF8Text( agent.host ), 0, agent.version, false );
}

inline RequestNetConfigMessage MakeAgentRequest( AgentReport const& agent ) {
    RequestNetConfigMessage request;
    request.address = AgentAddress( agent.lastOctet );
    request.hostName = agent.host;
    request.version = agent.version;
    request.counters = AgentCounters( agent );
    return request;
}

class RegistrationServiceTest : public DatabaseFacadeTest {
protected:
    RegistrationServiceTest() : m_statusCache( m_threads, m_clock ) {
        m_clock.SleepFor( StartOfGregorianYear( 2026 ) - m_clock.Now() );
        Service().SetSystemStatusCache( &m_statusCache );
    }

    SQLNetConfig& Service() { return m_facade; }

    void AddAgent( AgentReport const& agent ) {
        m_statusCache.Update( MakeAgentReport( agent, m_clock.Now() ) );
    }

    SOAPSystemStatusCache m_statusCache;
};

// ClientStatus.cpp - a client status from a last report.

#include "SOAP/Content/ClientStatus.h"

#include "Logging/ActivityCounters.h"
#include "Messages/RingMessages.h"
#include "Network/SocketAddress.h"

ClientStatus MakeClientStatus( LastReportMessage const& report ) {
    ClientStatus status;
    status.hostName = report.hostName;
    status.address = GetIP6PortAddress( report.address.Address() );
    status.natAddress = GetIP6PortAddress( report.address.NATAddress() );
    status.lastRegistration = report.registrationTime;
    status.computerId = report.counters.Get( ActivityCounters::computerID );
    status.serverKeyCrc = report.counters.Get( ActivityCounters::serverKeyChecksum );
    status.protocolVersion = report.clientVersion;
    status.registrationCount = report.counters.Get( ActivityCounters::registrationCount );
    status.buildNumber = report.counters.Get( ActivityCounters::versionParts + 3 );
    return status;
}

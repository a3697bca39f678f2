// ClientStatus.h - one agent as the API and the registration service see it, built from its last
// report.

#pragma once

#include <cstdint>
#include <string>

#include "Foundation/IP6Address.h"
#include "Runtime/AbsoluteTime.h"

class LastReportMessage;

// The fields the registration service rebuilds the ring and the identity counters from. The
// protocol version is the whole version word the agent registered with.
struct ClientStatus {
    std::string hostName;
    IP6PortAddress address;
    IP6PortAddress natAddress;
    AbsoluteTime lastRegistration;
    std::uint32_t computerId = 0;
    std::uint32_t serverKeyCrc = 0;
    std::uint32_t protocolVersion = 0;
    std::uint32_t registrationCount = 0;
    std::uint32_t buildNumber = 0;

    friend bool operator==( ClientStatus const&, ClientStatus const& ) = default;
};

// The host name as reported (not yet lower-cased), the report's time, addresses and counters.
ClientStatus MakeClientStatus( LastReportMessage const& report );

// ContactRecords.h - the zone-server report a hub pushes, decoded for the contact records.

#pragma once

#include <string>
#include <utility>
#include <vector>

#include "Network/SocketAddress.h"
#include "Server/FileChunks/LastConnectData.h"

// The zone servers of one report in their order, each with the time and TLS use the hub gives,
// and how many elements were left out for lacking an address or a time (or holding an address
// that does not convert).
struct ZoneServerReport {
    std::vector<std::pair<SocketAddress, LastConnectData>> servers;
    unsigned incomplete = 0;
};

// False when the payload is not a serialized Hub::SendZoneServerData; never throws for any input.
bool DecodeZoneServerReport( std::string const& payload, ZoneServerReport& report );

// LastConnectData.h - when each peer last talked to a server component and whether it used TLS,
// and how such records show in the diagnostics.

#pragma once

#include <map>
#include <string>

#include "Network/SocketAddress.h"
#include "Runtime/AbsoluteTime.h"
#include "Runtime/MutexGuarded.h"

class MessageEndpoint;
class ServerDiagnosticData;

struct LastConnectData {
    AbsoluteTime lastCommunication;
    bool usingTLS = false;
};

using LastConnectMap = ReadWriteGuarded<std::map<SocketAddress, LastConnectData>>;
using NestedLastConnectMap =
    ReadWriteGuarded<std::map<SocketAddress, std::map<SocketAddress, LastConnectData>>>;

// The diagnostics text of an address without its port: dotted IPv4 for an IPv4-mapped address,
// IPv6 text otherwise, empty for an address without an IP form.
std::string LastConnectAddressText( SocketAddress const& address );

// Records now and the endpoint's TLS use under the endpoint's send address.
void RecordLastConnectData( LastConnectMap& map, MessageEndpoint const& endpoint, AbsoluteTime now );

// Two keys per address ("<text>: Last Communication", "<text>: Using TLS") in address order,
// then "Total Count". Addresses without text are left out of both.
void AddLastConnectMapToDiagnostics( LastConnectMap const& map, ServerDiagnosticData& data );

// As above for every inner entry, with a third key "<inner text>: <outerLabel>" naming the outer
// address.
void AddNestedLastConnectMapToDiagnostics( NestedLastConnectMap const& map,
                                           ServerDiagnosticData& data,
                                           std::string const& outerLabel );

// ZoneServerReportFuzz.cpp - fuzz target of the decoder of the zone-server report a hub pushes:
// any bytes either fail to parse or give each element once, recorded or counted as incomplete.

#include <cstddef>
#include <cstdint>
#include <string>

#include "Protobuf/Hub.pb.h"
#include "Server/Registration/ContactRecords.h"

namespace {

void Require( bool condition ) {
    if ( !condition ) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput( uint8_t const* data, size_t size ) {
    std::string const payload( reinterpret_cast<char const*>( data ), size );
    ZoneServerReport report;
    bool const parsed = DecodeZoneServerReport( payload, report );
    Hub::SendZoneServerData reference;
    Require( parsed == reference.ParseFromString( payload ) );
    if ( parsed ) {
        Require( report.servers.size() + report.incomplete ==
                 static_cast<std::size_t>( reference.servers_size() ) );
    }
    return 0;
}

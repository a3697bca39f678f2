// ControlCommandFuzz.cpp - controller commands from the extension framework, as the host reads
// them: any bytes either parse or fail with the one parse error, and a parsed command survives a
// round trip.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Client/ControlCommand.h"
#include "Foundation/Exceptions.h"

namespace {

void FreeBytes( void* data ) {
    std::free( data );
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput( const uint8_t* data, size_t size ) {
    // Owned bytes with a release function, as a framework hands them over.
    auto* copy = static_cast<std::uint8_t*>( std::malloc( size == 0 ? 1 : size ) );
    if ( size != 0 ) {
        std::memcpy( copy, data, size );
    }
    korvel_ext_buffer const in{ copy, static_cast<std::uint32_t>( size ), &FreeBytes };
    try {
        auto const command = ReadControlCommand( in );
        korvel::client_extensions::controller::CommandIn again;
        if ( !again.ParseFromString( command.SerializeAsString() ) ||
             again.command_case() != command.command_case() ) {
            std::abort();
        }
    } catch ( DetailedException const& e ) {
        if ( std::strcmp( e.what(), "unable to parse control command" ) != 0 ) {
            std::abort();
        }
    }
    return 0;
}

// ExtensionEntryFuzz.cpp - commands from the extension framework as an entry receives them: any
// bytes are answered, with call result 0 and a reply that carries a code.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ExtensionSdk/ExtensionEntry.h"
#include "Protobuf/KorvelClientExtensions.pb.h"

namespace {

using namespace korvel::client_extensions::api;

class FuzzEntry : public ExtensionEntry {
public:
    FuzzEntry() : ExtensionEntry( nullptr ) {}

    std::string const& GetDomain() const override { return m_domain; }

private:
    std::string m_domain = "fuzz";
};

int Refuse( void*, korvel_ext_buffer const*, korvel_ext_buffer* ) {
    return 1;
}

void FreeBytes( void* data ) {
    std::free( data );
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput( const uint8_t* data, size_t size ) {
    static FuzzEntry entry;
    static void* context = nullptr;
    static korvel_ext_call_fn receive = nullptr;
    if ( receive == nullptr ) {
        entry.Init1( nullptr, &Refuse, &context, &receive );
    }
    // Owned bytes with a release function, as a framework hands them over.
    auto* copy = static_cast<std::uint8_t*>( std::malloc( size == 0 ? 1 : size ) );
    if ( size != 0 ) {
        std::memcpy( copy, data, size );
    }
    korvel_ext_buffer const in{ copy, static_cast<std::uint32_t>( size ), &FreeBytes };
    AutoProtobufMsg out;
    CommandOut reply;
    if ( receive( context, &in, out.GetMsg() ) != 0 || !out.ParseInto( reply ) ||
         !reply.has_code() ) {
        std::abort();
    }
    return 0;
}

// SymmetricCipherPipeFuzz.cpp - fuzz target of the symmetric-cipher envelope reader: the first
// octet cuts the input into pieces of that many bytes, fed one call each under a fixed key.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>

#include "Cryptosystem/KorvelCryptosystemStartup.h"
#include "Network/SymmetricCipherPipe.h"
#include "Network/Tests/NullEndpoint.h"
#include "Runtime/Cryptosystem.h"
#include "Runtime/Posix/ThreadModel.h"

namespace {

// Answers every clear delivery, so that the sealing path runs too.
class EchoStream : public StreamPump::Stream {
public:
    int Receive( Range<std::uint8_t const*> data,
                 MessageEndpoint& endpoint,
                 StopInterface* ) override {
        if ( !data.empty() ) {
            endpoint.Send( data );
        }
        return 0;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput( uint8_t const* data, size_t size ) {
    static bool const started = InitializeCryptosystemNoFIPS();
    static Posix::ThreadModel threadModel;
    (void)started;
    if ( size == 0 ) {
        return 0;
    }
    std::uint8_t const keyBytes[32] = { 1, 2, 3, 4, 5, 6, 7, 8 };
    SymmetricKey const key( Range<std::uint8_t const*>( keyBytes, keyBytes + sizeof( keyBytes ) ) );
    auto state = std::make_shared<SymmetricCipherEndpoint::State>( threadModel, key );
    SymmetricCipherPipe pipe( key, std::make_shared<EchoStream>(), state );
    NullEndpoint endpoint;
    std::size_t const piece = data[0] == 0 ? 1 : data[0];
    std::uint8_t const* p = data + 1;
    std::uint8_t const* const end = data + size;
    try {
        while ( p != end ) {
            std::uint8_t const* const next = std::size_t( end - p ) < piece ? end : p + piece;
            if ( pipe.Receive( Range<std::uint8_t const*>( p, next ), endpoint, nullptr ) != 0 ) {
                break;
            }
            p = next;
        }
    } catch ( std::exception const& ) {
        // Refused input ends the connection.
    }
    return 0;
}

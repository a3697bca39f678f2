// DownloadIdentifierFuzz.cpp - fuzz target of the readers of chunk IDs, chunk-ID lists and download
// identifiers in their binary and standard-stream forms; the first octet picks one.

#include <cstddef>
#include <cstdint>
#include <sstream>

#include "Download/DownloadProtocol.h"
#include "Foundation/Assertions.h"
#include "FuzzReplay/FuzzCheck.h"

namespace {

template <typename T>
T ReadBinary( SplitRange<std::uint8_t const*> in ) {
    T value;
    FieldOperator<DownloadProtocol, T>::Read( in, DownloadProtocol(), value );
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput( uint8_t const* data, size_t size ) {
    Assertions::SilenceAssertionFailure( true );
    if ( size == 0 ) {
        return 0;
    }
    SplitRange<std::uint8_t const*> in( Range<std::uint8_t const*>( data + 1, data + size ) );
    try {
        switch ( data[0] % 4 ) {
        case 0:
            ReadBinary<DownloadChunkID>( in );
            break;
        case 1:
            ReadBinary<std::vector<DownloadChunkID>>( in );
            break;
        case 2:
            // Whatever a reader accepts, a hash tree could have made.
            FUZZ_CHECK( IsWellFormedDownloadIdentifier( ReadBinary<DownloadIdentifier>( in ) ) );
            break;
        default: {
            std::istringstream text(
                std::string( reinterpret_cast<char const*>( data + 1 ), size - 1 ) );
            DownloadIdentifier id;
            text >> id;
            FUZZ_CHECK( IsWellFormedDownloadIdentifier( id ) );
            break;
        }
        }
    } catch ( BasicException const& ) {
    }
    return 0;
}

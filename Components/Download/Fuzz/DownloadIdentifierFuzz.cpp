// DownloadIdentifierFuzz.cpp - fuzz target of the readers of chunk IDs, chunk-ID lists and download
// identifiers in their binary and standard-stream forms; the first octet picks one. Whatever an
// identifier reader accepts must write back and read back the same.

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

// Outside the refusal handler: an exception here is a fault, not a refused input.
void CheckRoundTrips( DownloadIdentifier const& id ) {
    FUZZ_CHECK( IsWellFormedDownloadIdentifier( id ) );
    std::vector<std::uint8_t> buffer( 1 << 16 );
    SplitRange<std::uint8_t*> const out = FieldOperator<DownloadProtocol, DownloadIdentifier>::Write(
        SplitRange<std::uint8_t*>( AllAsArray( buffer ) ), DownloadProtocol(), id );
    std::vector<std::uint8_t> const written( out.Fore().begin(), out.Fore().end() );
    FUZZ_CHECK( ReadBinary<DownloadIdentifier>(
                    SplitRange<std::uint8_t const*>( AllAsArray( written ) ) ) == id );

    std::stringstream text;
    text << id;
    DownloadIdentifier back;
    FUZZ_CHECK( ReadDownloadIdentifierLines( text, back ) && back == id );
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput( uint8_t const* data, size_t size ) {
    Assertions::SilenceAssertionFailure( true );
    if ( size == 0 ) {
        return 0;
    }
    SplitRange<std::uint8_t const*> in( Range<std::uint8_t const*>( data + 1, data + size ) );
    DownloadIdentifier accepted;
    try {
        switch ( data[0] % 4 ) {
        case 0:
            ReadBinary<DownloadChunkID>( in );
            break;
        case 1:
            ReadBinary<std::vector<DownloadChunkID>>( in );
            break;
        case 2:
            accepted = ReadBinary<DownloadIdentifier>( in );
            break;
        default: {
            std::istringstream text(
                std::string( reinterpret_cast<char const*>( data + 1 ), size - 1 ) );
            text >> accepted;
            break;
        }
        }
    } catch ( BasicException const& ) {
        return 0;
    }
    // Whatever a reader accepts, a hash tree could have made, and it can be served again.
    CheckRoundTrips( accepted );
    return 0;
}

// SocketAddressTextFuzz.cpp - fuzz target of the socket-address texts: the family form the
// network reads back and the "address:port" form of the platform structures.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <boost/lexical_cast.hpp>

#include "Foundation/Assertions.h"
#include "Foundation/NumericConversion.h"
#include "Network/Posix/AddressConversions.h"

namespace {

void ReadFamilyForm( Text<UTF8> text ) {
    try {
        SocketAddress const address = Posix::TextToSocketAddress( text );
        // What was read prints a text that reads back as the same address.
        std::string const printed = address.ToString();
        SocketAddress const again =
            Posix::TextToSocketAddress( Text<UTF8>( Range<unsigned char const*>(
                reinterpret_cast<unsigned char const*>( printed.data() ),
                reinterpret_cast<unsigned char const*>( printed.data() ) + printed.size() ) ) );
        if ( !( again == address ) ) {
            std::abort();
        }
    } catch ( Assertions::AssertionFailure const& ) {
    } catch ( boost::bad_lexical_cast const& ) {
    } catch ( NumericConversionError<unsigned char, unsigned short> const& ) {
    } catch ( Posix::UnsupportedAddressFamily const& ) {
    }
}

void ReadPlatformForm( std::string const& text ) {
    sockaddr_storage storage;
    try {
        Posix::Extract_sockaddr_storage( storage, text );
        (void)Posix::GetIP6( storage );
    } catch ( Posix::CantConvertTextToSocketAddress const& ) {
    } catch ( ErrnoException const& ) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput( uint8_t const* data, size_t size ) {
    Assertions::SilenceAssertionFailure( true );
    ReadFamilyForm( Text<UTF8>( Range<unsigned char const*>( data, data + size ) ) );
    ReadPlatformForm( std::string( reinterpret_cast<char const*>( data ), size ) );
    return 0;
}

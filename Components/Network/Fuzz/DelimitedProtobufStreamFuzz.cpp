// DelimitedProtobufStreamFuzz.cpp - fuzz target of the delimited protocol-buffer stream reader,
// reading client-address records and converting them as the hub data does. The records read,
// written again, must read back the same, and an address that converts must survive the trip to
// its message and back.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Foundation/NumericConversion.h"
#include "Network/AddressProtos.h"
#include "Network/DelimitedProtobufStream.h"
#include "Protobuf/Address.pb.h"

namespace {

constexpr int kRecordLimit = 1000;

void Require( bool condition ) {
    if ( !condition ) {
        __builtin_trap();
    }
}

// Every record up to the first that does not read, each as its encoding.
std::vector<std::string> ReadAll( std::string const& bytes ) {
    std::istringstream stream( bytes );
    DelimitedProtobufStreamReader reader( &stream );
    std::vector<std::string> records;
    for ( int i = 0; i < kRecordLimit; ++i ) {
        ClientAddressProto proto;
        if ( !reader.Read( &proto ) ) {
            break;
        }
        records.push_back( proto.SerializeAsString() );
    }
    return records;
}

// The IPv6 form, none for no address.
std::optional<IP6PortAddress> IP6Form( SocketAddress const& address ) {
    if ( !address.Family().HasIP6( address.Storage() ) ) {
        return std::nullopt;
    }
    return GetIP6PortAddress( address );
}

void CheckConversion( ClientAddressProto const& proto ) {
    ClientAddress address;
    try {
        address = FromClientAddressProto( proto );
    } catch ( DetailedException const& ) {
        return;
    } catch ( NumericConversionError<unsigned short, unsigned> const& ) {
        return;
    }
    (void)address.ToString();
    // The first trip may change an IPv4-mapped address to IPv4; the address stays the same in
    // its IPv6 form, and later trips change nothing.
    ClientAddress const once = FromClientAddressProto( *ToClientAddressProto( address ) );
    Require( IP6Form( once.Address() ) == IP6Form( address.Address() ) );
    Require( IP6Form( once.NATAddress() ) == IP6Form( address.NATAddress() ) );
    Require( FromClientAddressProto( *ToClientAddressProto( once ) ) == once );
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput( uint8_t const* data, size_t size ) {
    std::vector<std::string> const records =
        ReadAll( std::string( reinterpret_cast<char const*>( data ), size ) );
    std::ostringstream written;
    {
        DelimitedProtobufStreamWriter writer( &written );
        for ( std::string const& record : records ) {
            ClientAddressProto proto;
            Require( proto.ParseFromString( record ) );
            CheckConversion( proto );
            Require( writer.Write( proto ) );
        }
    }
    Require( ReadAll( written.str() ) == records );
    return 0;
}

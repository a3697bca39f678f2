// DelimitedProtobufStreamFuzz.cpp - fuzz target of the delimited protocol-buffer stream reader,
// reading client-address records and converting them as the hub data does.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "Foundation/NumericConversion.h"
#include "Network/AddressProtos.h"
#include "Network/DelimitedProtobufStream.h"
#include "Protobuf/Address.pb.h"

extern "C" int LLVMFuzzerTestOneInput( uint8_t const* data, size_t size ) {
    std::istringstream stream( std::string( reinterpret_cast<char const*>( data ), size ) );
    DelimitedProtobufStreamReader reader( &stream );
    for ( int records = 0; records < 1000; ++records ) {
        ClientAddressProto proto;
        if ( !reader.Read( &proto ) ) {
            break;
        }
        try {
            ClientAddress const address = FromClientAddressProto( proto );
            Owned<ClientAddressProto*> const back = ToClientAddressProto( address );
            (void)address.ToString();
        } catch ( DetailedException const& ) {
        } catch ( NumericConversionError<unsigned short, unsigned> const& ) {
        }
    }
    return 0;
}

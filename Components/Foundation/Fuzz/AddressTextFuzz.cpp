// AddressTextFuzz.cpp - IPv4, IPv6 and IPv6-with-port texts read from any text; what is read is
// written in every form and read back unchanged.

#include "Foundation/AddressText.h"
#include "Foundation/IPAddressText.h"
#include "FuzzReplay/FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput( const uint8_t* data, size_t size ) {
    FuzzInput input( data, size );
    unsigned form = input.Choice( 3 );
    unsigned flags = input.Byte();
    bool noCompression = flags & 1, pad = flags & 2, noIPv4Tail = flags & 4, upperCase = flags & 8;
    std::string text = input.Rest();
    Range<char const*> chars( text.data(), text.data() + text.size() );

    if ( form == 0 ) {
        IP4Address address;
        if ( Accepts( [&] { address = InterpretIP4AddressRepresentation( chars ); } ) ) {
            FUZZ_CHECK( InterpretIP4AddressRepresentation(
                            MakeIP4AddressRepresentation( address, pad ).AsRange() ) == address );
        }
    } else if ( form == 1 ) {
        IP6Address address;
        if ( Accepts( [&] { address = InterpretIP6AddressRepresentation( chars ); } ) ) {
            auto written =
                MakeIP6AddressRepresentation( address, noCompression, pad, noIPv4Tail, upperCase );
            FUZZ_CHECK( InterpretIP6AddressRepresentation( written.AsRange() ) == address );
        }
    } else {
        IP6PortAddress address;
        if ( Accepts( [&] { address = InterpretIP6PortAddressRepresentation( chars ); } ) ) {
            auto written = MakeIP6PortAddressRepresentation( address, noCompression, pad,
                                                             noIPv4Tail, upperCase );
            FUZZ_CHECK( InterpretIP6PortAddressRepresentation( written.AsRange() ) == address );
        }
    }

    // Never throws; on success the shortest text reads back as the same address.
    IP6Address const unchanged( 1, 2, 3, 4, 5, 6, 7, 8 );
    IP6Address address = unchanged;
    if ( GetObjectFromString( text, address ) ) {
        IP6Address again;
        FUZZ_CHECK( GetObjectFromString( IP6AddressToString( address ), again ) &&
                    again == address );
    } else {
        FUZZ_CHECK( address == unchanged );
    }
    return 0;
}

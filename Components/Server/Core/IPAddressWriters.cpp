// IPAddressWriters.cpp - the address text and its XML and JSON writers.

#include "Server/Core/IPAddressWriters.h"

#include <cstdint>

#include "Foundation/IPAddressText.h"
#include "XML/JSONWriter.h"
#include "XML/XMLWriter.h"

std::string IPAddressWriterText( IP6Address const& address ) {
    std::uint64_t const upper = address.Low() >> 32;
    if ( address.High() == 0 && ( upper == 0x0000FFFF || upper == 0xFFFF0000 ) ) {
        return IP4AddressToString( IP4Address( static_cast<std::uint32_t>( address.Low() ) ) );
    }
    return IP6AddressToString( address );
}

void XMLSave( XMLWriter& writer, IP6Address const& address ) {
    XMLSave( writer, IPAddressWriterText( address ) );
}

void XMLSave( XMLWriter& writer, IP4Address const& address ) {
    XMLSave( writer, IP4AddressToString( address ) );
}

void JSONSave( JSONWriter& writer, IP6Address const& address ) {
    JSONSave( writer, IPAddressWriterText( address ) );
}

void JSONSave( JSONWriter& writer, IP4Address const& address ) {
    JSONSave( writer, IP4AddressToString( address ) );
}

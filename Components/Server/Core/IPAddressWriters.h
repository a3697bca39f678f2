// IPAddressWriters.h - IP addresses as the text of an XML element or as a JSON string value.

#pragma once

#include <string>

#include "Foundation/IP4Address.h"
#include "Foundation/IP6Address.h"

class JSONWriter;
class XMLWriter;

// Dotted IPv4 text for ::ffff:a.b.c.d and for ::ffff:0:a.b.c.d, the IPv6 text otherwise. Unlike
// IPAddressToStringFriendly, which knows only the first form.
std::string IPAddressWriterText( IP6Address const& address );

// Escaped element text of the current XML element.
void XMLSave( XMLWriter& writer, IP6Address const& address );
void XMLSave( XMLWriter& writer, IP4Address const& address );

// A JSON string value, never a number.
void JSONSave( JSONWriter& writer, IP6Address const& address );
void JSONSave( JSONWriter& writer, IP4Address const& address );

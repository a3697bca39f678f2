// PKCS11URI.h - the PKCS#11 URIs that name keys in a token.

#pragma once

#include <cstdint>
#include <string>

#include "Foundation/Range.h"

namespace PKCS11URI {

// Percent-encodes every byte outside the unreserved set (letters, digits, '-', '.', '_', '~') as
// '%' and two lower-case hexadecimal digits, so labels with blanks, ';', '/', '?' or '%' stay one
// attribute of the URI.
std::string EncodeAttribute( Range<std::uint8_t const*> bytes );

std::string EncodeAttribute( std::string const& text );

// "pkcs11:token=<token>;object=<label>", both encoded.
std::string MakeLabelURI( std::string const& tokenLabel, std::string const& keyLabel );

// The label URI followed by ";id=" and every identifier byte as '%' and two lower-case
// hexadecimal digits (the engine takes the id as percent-encoded bytes, not as hex text).
std::string MakeKeyURI( std::string const& tokenLabel,
                        std::string const& keyLabel,
                        Range<std::uint8_t const*> id );

}  // namespace PKCS11URI

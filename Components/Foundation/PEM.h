// PEM.h - the PEM text armour of DER certificates and private keys.

#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Foundation/Range.h"

// The label of a PEM block; the values are fixed, callers pass them as numbers too.
enum PEMHeader {
    PEMCertificate = 0,          // "CERTIFICATE"
    PEMEncryptedPrivateKey = 1,  // "ENCRYPTED PRIVATE KEY"
    PEMPrivateKey = 2,           // "PRIVATE KEY"
};

// "-----BEGIN <label>-----" and a line feed. Any value outside the enumeration is a failed check.
std::string MakePEMHeader( PEMHeader kind );

// "-----END <label>-----" and a line feed.
std::string MakePEMFooter( PEMHeader kind );

// The header, the Base64 text of der in lines of 64 characters (the last may be shorter), and the
// footer; lines end in single line feeds.
std::string ConvertDERToPEM( Range<std::uint8_t const*> der, PEMHeader kind );

// The octets of the first armoured block, whatever its label; text around it is ignored. No
// armour gives an empty vector; a malformed body throws the Base64 decoder's InvalidBase64.
std::vector<std::uint8_t> ConvertPEMToDER( std::string const& pem );

// Whether the text holds "-----BEGIN" anywhere.
bool ContainsPEMHeader( std::string const& text );

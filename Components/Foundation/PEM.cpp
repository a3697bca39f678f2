// PEM.cpp - DER to PEM and back.

#include "Foundation/PEM.h"

#include "Foundation/Assertions.h"
#include "Foundation/Base64.h"
#include "Foundation/StringUtilities.h"

namespace {

char const* const BEGIN = "-----BEGIN";
char const* const END = "-----END";
char const* const LINE_BREAKS = "\r\n";
unsigned long const LINE_LENGTH = 64;

char const* Label( PEMHeader kind ) {
    switch ( kind ) {
    case PEMCertificate:
        return "CERTIFICATE";
    case PEMEncryptedPrivateKey:
        return "ENCRYPTED PRIVATE KEY";
    case PEMPrivateKey:
        return "PRIVATE KEY";
    }
    KORVEL_ASSERT( false );
}

}  // namespace

std::string MakePEMHeader( PEMHeader kind ) {
    return std::string( "-----BEGIN " ) + Label( kind ) + "-----\n";
}

std::string MakePEMFooter( PEMHeader kind ) {
    return std::string( "-----END " ) + Label( kind ) + "-----\n";
}

std::string ConvertDERToPEM( Range<std::uint8_t const*> der, PEMHeader kind ) {
    std::string const header = MakePEMHeader( kind );
    std::string body = Base64Encode( der );
    InterpolateIntoStringWithIntervalOffset( body, "\n", LINE_LENGTH );
    return header + body + "\n" + MakePEMFooter( kind );
}

std::vector<std::uint8_t> ConvertPEMToDER( std::string const& pem ) {
    std::size_t const begin = pem.find( BEGIN );
    if ( begin == std::string::npos ) {
        return {};
    }
    std::size_t const bodyStart = pem.find_first_of( LINE_BREAKS, begin );
    if ( bodyStart == std::string::npos ) {
        return {};
    }
    // Without a footer the body runs to the last line break of the text.
    std::size_t const end = pem.find( END, bodyStart );
    std::size_t const bodyEnd = pem.find_last_of( LINE_BREAKS, end );
    if ( bodyEnd == std::string::npos ) {
        return {};
    }
    std::string body = TrimWhiteSpace( pem.substr( bodyStart, bodyEnd - bodyStart ) );
    // One linear pass; the same result as removing each line break in turn.
    std::erase_if( body, []( char c ) { return c == '\r' || c == '\n'; } );
    return Base64Decode( body );
}

bool ContainsPEMHeader( std::string const& text ) {
    return text.find( BEGIN ) != std::string::npos;
}

// PKCS11URI.cpp - the PKCS#11 URIs that name keys in a token.

#include "Cryptosystem/PKCS11URI.h"

namespace {

char const HEX_DIGITS[] = "0123456789abcdef";

bool IsUnreserved( std::uint8_t c ) {
    return ( c >= 'a' && c <= 'z' ) || ( c >= 'A' && c <= 'Z' ) || ( c >= '0' && c <= '9' ) ||
           c == '-' || c == '.' || c == '_' || c == '~';
}

void AppendEncoded( std::string& out, std::uint8_t c ) {
    out += '%';
    out += HEX_DIGITS[c >> 4];
    out += HEX_DIGITS[c & 0x0f];
}

}  // namespace

namespace PKCS11URI {

std::string EncodeAttribute( Range<std::uint8_t const*> bytes ) {
    std::string out;
    out.reserve( bytes.size() );
    for ( std::uint8_t c : bytes ) {
        if ( IsUnreserved( c ) ) {
            out += static_cast<char>( c );
        } else {
            AppendEncoded( out, c );
        }
    }
    return out;
}

std::string EncodeAttribute( std::string const& text ) {
    auto const* begin = reinterpret_cast<std::uint8_t const*>( text.data() );
    return EncodeAttribute( Range<std::uint8_t const*>( begin, begin + text.size() ) );
}

std::string MakeLabelURI( std::string const& tokenLabel, std::string const& keyLabel ) {
    return "pkcs11:token=" + EncodeAttribute( tokenLabel ) +
           ";object=" + EncodeAttribute( keyLabel );
}

std::string MakeKeyURI( std::string const& tokenLabel,
                        std::string const& keyLabel,
                        Range<std::uint8_t const*> id ) {
    std::string uri = MakeLabelURI( tokenLabel, keyLabel ) + ";id=";
    for ( std::uint8_t c : id ) {
        AppendEncoded( uri, c );
    }
    return uri;
}

}  // namespace PKCS11URI

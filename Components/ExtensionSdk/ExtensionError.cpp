// ExtensionError.cpp - the extension protocol's error texts.

#include "ExtensionSdk/ExtensionError.h"

#include <cstdint>

namespace korvel::client_extensions::api {

namespace {

char const* const kCodeTexts[] = {
    "success",
    "unknown error caught",
    "unrecognized command",
    "unrecognized provider",
    "unrecognized extension",
    "invalid argument",
    "command or feature not implemented",
    "extension or provider has been stopped",
};

}  // namespace

Error::Error( int code ) : Error( code, std::string() ) {}

Error::Error( int code, std::string const& detail )
    : std::runtime_error( MakeMessage( code, detail ) ), m_code( code ), m_message( detail ) {}

std::string Error::MakeMessage( int code, std::string const& detail ) {
    std::string text = "KCExt API error: ";
    if ( code >= 0 && code <= 7 ) {
        text += kCodeTexts[code];
    } else if ( code < 0 ) {
        // A custom code carries its number in the low 31 bits.
        text +=
            " custom code=" + std::to_string( static_cast<std::uint32_t>( code ) & 0x7fffffffu );
    } else {
        text += " code=" + std::to_string( code );
    }
    if ( !detail.empty() ) {
        text += " : " + detail;
    }
    return text;
}

}  // namespace korvel::client_extensions::api

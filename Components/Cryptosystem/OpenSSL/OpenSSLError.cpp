// OpenSSLError.cpp - reading OpenSSL's error queue and the exception that carries it.

#include "Cryptosystem/OpenSSL/OpenSSLError.h"

#include <openssl/err.h>

namespace {

std::string WithErrorSuffix( std::string const& message ) {
    std::string errors = OpenSSLErrors::GetErrorString();
    if ( errors.empty() ) {
        return message;
    }
    return message + ": " + errors;
}

}  // namespace

std::vector<std::string> OpenSSLErrors::GetErrors() {
    std::vector<std::string> errors;
    for ( ;; ) {
        char const* data = nullptr;
        int flags = 0;
        unsigned long code = ERR_get_error_all( nullptr, nullptr, nullptr, &data, &flags );
        if ( code == 0 ) {
            break;
        }
        char buffer[256];
        ERR_error_string_n( code, buffer, sizeof buffer );
        std::string text( buffer );
        if ( ( flags & ERR_TXT_STRING ) != 0 && data != nullptr ) {
            text += " [";
            text += data;
            text += "]";
        }
        errors.push_back( std::move( text ) );
    }
    return errors;
}

std::string OpenSSLErrors::GetErrorString() {
    std::string joined;
    for ( std::string const& error : GetErrors() ) {
        if ( !joined.empty() ) {
            joined += "\n";
        }
        joined += error;
    }
    return joined;
}

OpenSSLError::OpenSSLError() : DetailedException( WithErrorSuffix( "OpenSSLError" ) ) {}

OpenSSLError::OpenSSLError( std::string const& message )
    : DetailedException( WithErrorSuffix( message ) ) {}

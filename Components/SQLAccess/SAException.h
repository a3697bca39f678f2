// SAException.h - the exception of the database-access layer that stands in for the outside library.

#pragma once

#include <string>

// The error a database-access call reports. Like the outside library it stands in for, it is not
// derived from std::exception, so handlers that classify exceptions must catch it by name.
class SAException {
public:
    explicit SAException( std::string errorText, int nativeError = 0 )
        : m_errorText( std::move( errorText ) ), m_nativeError( nativeError ) {}

    std::string const& ErrText() const { return m_errorText; }

    int ErrNativeCode() const { return m_nativeError; }

private:
    std::string m_errorText;
    int m_nativeError;
};

// The error text the exception carries, as UTF-8.
std::string SQLErrorMessage( SAException const& error );

// SAException.h - the exception of the database-access layer that stands in for the outside library.

#pragma once

#include <string>

// The error a database-access call reports. Like the outside library it stands in for, it is not
// derived from std::exception, so handlers that classify exceptions must catch it by name.
// Errors of the database server carry its SQLSTATE (five characters, e.g. "42P01"); errors found
// by the layer itself carry an empty one, or "08001" for a connect that failed.
class SAException {
public:
    explicit SAException( std::string errorText, int nativeError = 0, std::string sqlState = {} )
        : m_errorText( std::move( errorText ) ),
          m_nativeError( nativeError ),
          m_sqlState( std::move( sqlState ) ) {}

    std::string const& ErrText() const { return m_errorText; }

    int ErrNativeCode() const { return m_nativeError; }

    std::string const& SQLState() const { return m_sqlState; }

private:
    std::string m_errorText;
    int m_nativeError;
    std::string m_sqlState;
};

// The error text the exception carries, as UTF-8.
std::string SQLErrorMessage( SAException const& error );

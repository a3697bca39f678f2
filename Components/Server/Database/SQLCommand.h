// SQLCommand.h - one statement on a connection, with the server's exception for its failures.

#pragma once

#include <cstdint>
#include <string>

#include "Foundation/Exceptions.h"
#include "Runtime/AbsoluteTime.h"
#include "SQLAccess/SACommand.h"

class KorvelDatabaseQuery;

// A failure of the database-access layer inside a command: "SQLException: SQL Exception "
// followed by the detail (the layer's error text).
class SQLException : public DetailedException {
public:
    explicit SQLException( std::string const& detail )
        : DetailedException( "SQLException: SQL Exception " + detail ) {}
};

// One statement bound to a connection, its text the query's form for the connection's engine.
// Every operation turns an SAException into SQLException; other exceptions pass unchanged.
class SQLCommand {
public:
    // Throws QueryForDatabaseEngineNotFound when the query has no form for the connection.
    SQLCommand( SAConnection& connection, KorvelDatabaseQuery const& query );

    void Execute();

    bool FetchNext();

    SAParam& Param( int index );

    SAParam& Param( char const* name );

    SAField& Field( int index );

    SAField& Field( char const* name );

    // Text, taken as UTF-8.
    void SetParam( char const* name, std::string const& value );

    void SetParam( char const* name, unsigned value );

    // The UTC calendar time of the instant, in whole seconds.
    void SetParam( char const* name, AbsoluteTime value );

    unsigned GetNumeric( char const* name );

    unsigned GetNumericOr( char const* name, unsigned otherwise );

    std::string GetString( char const* name );

    std::string GetStringOr( char const* name, std::string const& otherwise );

    // The field read as a UTC calendar time.
    AbsoluteTime GetAbsoluteTime( char const* name );

    AbsoluteTime GetAbsoluteTimeOr( char const* name, AbsoluteTime otherwise );

private:
    SACommand m_command;
};

// Binds the 32 bits as a signed long, the form of the schema's integer hash and count columns: 2^31
// and above arrive negative.
void BindSigned32( SACommand& command, char const* name, std::uint32_t value );

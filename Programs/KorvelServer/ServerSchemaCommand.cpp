// ServerSchemaCommand.cpp - the schema file applied to an empty PostgreSQL database.

#include "ServerSchemaCommand.h"

#include <filesystem>
#include <ostream>

#include "Config/AppConfig.h"
#include "Foundation/Exceptions.h"
#include "Foundation/ExecutableInfo.h"
#include "Foundation/StringUtilities.h"
#include "SQLAccess/SACommand.h"
#include "SQLAccess/SAConnection.h"
#include "Server/Database/ServerConnectionStrings.h"

namespace {

// The schema the file creates its objects in, beside "korvel_extensions".
char const* const kSchema = "korvel";

bool IsFile( std::string const& path ) {
    std::error_code error;
    return std::filesystem::is_regular_file( path, error );
}

long CountOf( SAConnection& connection, std::string const& statement ) {
    SACommand query( &connection, statement );
    query.Execute();
    query.FetchNext();
    return query.Field( 1 ).asLong();
}

}  // namespace

std::string FindServerSchemaFile() {
    std::string const installed =
        ExecutableInfo::GetExecutableFolderPath() + "/../share/korvel/ServerSchema.sql";
    if ( IsFile( installed ) ) {
        return installed;
    }
#ifdef KORVEL_SERVER_SCHEMA_SOURCE
    if ( IsFile( KORVEL_SERVER_SCHEMA_SOURCE ) ) {
        return KORVEL_SERVER_SCHEMA_SOURCE;
    }
#endif
    return std::string();
}

std::int32_t ApplyServerSchema( AppConfig& config,
                                std::string const& schemaFile,
                                std::ostream& out,
                                std::ostream& err ) {
    if ( schemaFile.empty() || !IsFile( schemaFile ) ) {
        err << "The server schema file ServerSchema.sql was not found"
            << ( schemaFile.empty() ? std::string() : ": " + schemaFile ) << "." << std::endl;
        return 1;
    }
    try {
        ProtectDatabasePasswords( config );
        SQLConnectionStrings const strings = ReadServerConnectionStrings( config ).primary;
        if ( strings.engine != KorvelDatabaseEngines::PostgresEngine ) {
            err << "The schema command needs a PostgreSQL database: set SQLConnectionString to "
                   "\"postgres:\" followed by its connection string."
                << std::endl;
            return 1;
        }
        std::string const schema = config.GetStringOr( "PostgresSchema", kSchema );
        if ( schema != kSchema ) {
            err << "The schema file creates the schema " << kSchema << ", but PostgresSchema is "
                << schema << "." << std::endl;
            return 1;
        }
        std::string const text = FileToString( schemaFile );

        SAConnection connection;
        connection.Connect( strings.dataSource, strings.userName, strings.password );
        if ( CountOf( connection,
                      "select count(*) from pg_namespace where nspname in "
                      "( 'korvel', 'korvel_extensions' )" ) != 0 ) {
            err << "The database already has the server's schema; the schema command only fills "
                   "an empty database."
                << std::endl;
            return 1;
        }
        // One text, one transaction: a failure leaves the database as it was.
        SACommand( &connection, std::string( "BEGIN; CREATE SCHEMA " ) + kSchema +
                                    "; SET search_path TO " + kSchema + ";\n" + text +
                                    "\n;COMMIT;" )
            .Execute();
        out << "Applied the server schema " << schemaFile << " to the database." << std::endl;
        return 0;
    } catch ( ... ) {
        err << "Applying the server schema failed: " << WhatOfCaughtException() << std::endl;
        return 1;
    }
}

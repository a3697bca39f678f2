// ServerSchemaCommand.h - the command that gives an empty database the server's schema.

#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

class AppConfig;

// The product's schema file: installed in the share folder beside the executable's folder
// ("../share/korvel/ServerSchema.sql"), else the one of the source tree this program was built
// from; empty when neither exists.
std::string FindServerSchemaFile();

// Applies the schema file, in one transaction, to the PostgreSQL database the settings' primary
// connection string names. Refuses a database engine other than PostgreSQL, a schema setting
// other than the file's schema, and a database that already has the server's schemas. Returns
// the exit code; errors go to err.
std::int32_t ApplyServerSchema( AppConfig& config,
                                std::string const& schemaFile,
                                std::ostream& out,
                                std::ostream& err );

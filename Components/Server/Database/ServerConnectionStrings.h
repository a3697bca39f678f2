// ServerConnectionStrings.h - the primary and archive database records made from the server's
// settings.

#pragma once

#include <string>

#include "Foundation/Exceptions.h"
#include "Foundation/ProductNames.h"
#include "Server/Database/SQLConnector.h"

class AppConfig;

// A PostgreSQL schema name from the settings that is not a letter or an underscore followed by
// letters, digits and underscores. It is quoted into the statement that selects the schema, so
// nothing else may pass.
class InvalidSchemaName : public DetailedException {
public:
    InvalidSchemaName( std::string const& setting, std::string const& name );
};

struct ServerConnectionStrings {
    SQLConnectionStrings primary;
    SQLConnectionStrings archive;
};

// "SQLConnectionString" (PostgreSQL when it begins "postgres:", else SQL Server: the local
// SQLEXPRESS instance and the edition's database by default), "PostgresSchema", "SQLUID",
// "SQLPWD", and the archive's "ArchiveSQLConnectionString", "ArchivePostgresSchema",
// "ArchiveSQLUID" and "ArchiveSQLPWD" with their defaults from the primary ones. Throws
// InvalidSchemaName for a schema name that could break out of its statement.
ServerConnectionStrings ReadServerConnectionStrings( AppConfig const& config );
// The same with the database names of the given edition.
ServerConnectionStrings ReadServerConnectionStrings( AppConfig const& config,
                                                     ProductNames const& names );

// Replaces a database password ("SQLPWD", "ArchiveSQLPWD") stored as plain text by its protected
// form, so the store and its listings never hold it in the clear; the text read stays the same.
// The server calls it before reading the connection strings.
void ProtectDatabasePasswords( AppConfig& config );

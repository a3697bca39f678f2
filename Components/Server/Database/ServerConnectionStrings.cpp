// ServerConnectionStrings.cpp - reading the database connection settings.

#include "Server/Database/ServerConnectionStrings.h"

#include "Config/AppConfig.h"
#include "Foundation/ProductNames.h"

using namespace KorvelDatabaseEngines;

namespace {

std::string const POSTGRES_PREFIX = "postgres:";

bool IsSchemaName( std::string const& name ) {
    auto const letter = []( char c ) {
        return ( c >= 'A' && c <= 'Z' ) || ( c >= 'a' && c <= 'z' ) || c == '_';
    };
    if ( name.empty() || !letter( name[0] ) ) {
        return false;
    }
    for ( char const c : name ) {
        if ( !letter( c ) && !( c >= '0' && c <= '9' ) ) {
            return false;
        }
    }
    return true;
}

std::string SchemaSetting( AppConfig const& config,
                           std::string const& key,
                           std::string const& otherwise ) {
    std::string const schema = config.GetStringOr( key, otherwise );
    if ( !IsSchemaName( schema ) ) {
        throw InvalidSchemaName( key, schema );
    }
    return schema;
}

// The engine and data source of a connection-string setting; the prefix selects PostgreSQL.
void ReadDataSource( AppConfig const& config,
                     std::string const& key,
                     std::string const& otherwise,
                     SQLConnectionStrings& strings ) {
    strings.dataSource = config.GetStringOr( key, otherwise );
    if ( strings.dataSource.compare( 0, POSTGRES_PREFIX.size(), POSTGRES_PREFIX ) == 0 ) {
        strings.engine = PostgresEngine;
        strings.dataSource.erase( 0, POSTGRES_PREFIX.size() );
    } else {
        strings.engine = SQLServerEngine;
    }
}

}  // namespace

InvalidSchemaName::InvalidSchemaName( std::string const& setting, std::string const& name )
    : DetailedException( "InvalidSchemaName: The setting " + setting +
                         " must name a schema by a letter or an underscore followed by letters, "
                         "digits and underscores, not '" +
                         EscapeLogValue( name ) + "'" ) {}

void ProtectDatabasePasswords( AppConfig& config ) {
    for ( char const* key : { "SQLPWD", "ArchiveSQLPWD" } ) {
        Potential<AppConfigValue> const stored = config.GetValue( key );
        if ( stored.Exists() && stored.Get().IsString() ) {
            std::string clear = stored.Get().GetString();
            // The constructor wipes the copy it protects.
            config.SetProtectedString(
                key, ProtectedString( clear, DataProtection::GetDefaultProtectorType() ) );
        }
    }
}

ServerConnectionStrings ReadServerConnectionStrings( AppConfig const& config ) {
    ProductNames names;
    names.companyName = GetCompanyNameString();
    names.primaryDatabaseName = GetPrimaryDatabaseName();
    names.usePrimaryDatabaseName = GetUsePrimaryDatabaseName();
    names.useArchiveDatabaseName = GetUseArchiveDatabaseName();
    return ReadServerConnectionStrings( config, names );
}

ServerConnectionStrings ReadServerConnectionStrings( AppConfig const& config,
                                                     ProductNames const& names ) {
    ServerConnectionStrings strings;
    SQLConnectionStrings& primary = strings.primary;
    ReadDataSource( config, "SQLConnectionString",
                    "localhost\\SQLEXPRESS@" + names.primaryDatabaseName, primary );
    primary.selectDatabase = primary.engine == PostgresEngine
                                 ? "set search_path to '" +
                                       SchemaSetting( config, "PostgresSchema", "korvel" ) +
                                       "','korvel_extensions';"
                                 : names.usePrimaryDatabaseName;
    primary.userName = config.GetStringOr( "SQLUID", "" );
    primary.password = config.GetStringOr( "SQLPWD", "" );

    SQLConnectionStrings& archive = strings.archive;
    std::string const archiveDefault =
        primary.engine == PostgresEngine
            ? POSTGRES_PREFIX + primary.dataSource
            : primary.dataSource +
                  ( names.companyName == GetBelvanCompanyNameString() ? "_Archive" : "_archive" );
    ReadDataSource( config, "ArchiveSQLConnectionString", archiveDefault, archive );
    archive.selectDatabase =
        archive.engine == PostgresEngine
            ? "SET SCHEMA '" + SchemaSetting( config, "ArchivePostgresSchema", "korvel_archive" ) +
                  "';"
            : names.useArchiveDatabaseName;
    bool const sameEngine = archive.engine == primary.engine;
    archive.userName = config.GetStringOr( "ArchiveSQLUID", sameEngine ? primary.userName : "" );
    archive.password = config.GetStringOr( "ArchiveSQLPWD", sameEngine ? primary.password : "" );
    return strings;
}

// ServerSchema.h - the server's schema for the tests' throwaway databases.

#pragma once

#include <string>

#include "Foundation/StringUtilities.h"
#include "Server/Database/SQLConnector.h"
#include "TestSupport/PostgresCluster.h"

// The text of Tests/Schema/ServerSchema.sql.
inline std::string const& ServerSchema() {
    static std::string const schema = FileToString( std::string( SERVER_TEST_SCHEMA ) );
    return schema;
}

// A fresh database with the schema, selected the way the server selects it.
inline SQLConnectionStrings FreshServerDatabase() {
    PostgresCluster& cluster = PostgresCluster::Shared();
    SQLConnectionStrings strings;
    strings.engine = KorvelDatabaseEngines::PostgresEngine;
    strings.dataSource = cluster.ConnectionString( cluster.FreshDatabase( ServerSchema() ) );
    strings.userName = "korvel";
    strings.selectDatabase = "set search_path to 'korvel','korvel_extensions';";
    return strings;
}

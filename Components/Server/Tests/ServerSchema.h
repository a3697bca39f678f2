// ServerSchema.h - the server's schema for the tests' throwaway databases.

#pragma once

#include <string>

#include "Foundation/StringUtilities.h"

// The text of the product's Schema/ServerSchema.sql, for FreshPostgresStrings and DatabaseTest.
inline std::string const& ServerSchema() {
    static std::string const schema = FileToString( std::string( SERVER_TEST_SCHEMA ) );
    return schema;
}

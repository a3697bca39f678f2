// ServerFolderSupport.h - a server installation for tests that start the whole server: settings
// that name a fresh database with the server's schema and loopback listening addresses with
// ports the system chooses, and the root key pair made by openssl.

#pragma once

#include <string>

#include "Config/MockAppConfig.h"
#include "Cryptosystem/Tests/CryptoTestFiles.h"
#include "Foundation/ProductNames.h"
#include "Server/Tests/DatabaseTestSupport.h"
#include "Server/Tests/ServerSchema.h"

inline void ConfigureTestServer( MockAppConfig& config,
                                 std::string const& folder,
                                 unsigned logVerbosity ) {
    SQLConnectionStrings const strings = FreshPostgresStrings( ServerSchema() );
    config.SetString( "Path", folder );
    config.SetString( "SQLConnectionString", "postgres:" + strings.dataSource );
    config.SetString( "SQLUID", strings.userName );
    config.SetString( "ServerName", "127.0.0.1" );
    config.SetNumeric( "ServerPort", 0 );
    config.SetString( "ServerSOAPName", "127.0.0.1" );
    config.SetNumeric( "ServerSOAPPort", 0 );
    config.SetNumeric( "Concurrency", 2 );
    config.SetNumeric( "SOAPConcurrency", 2 );
    config.SetNumeric( "LogVerbosityLevel", logVerbosity );
}

// The server's root key pair (P-521, the public key in DER) and the API key in the folder.
inline void MakeTestServerKeys( CryptoTestFolder const& folder ) {
    std::string const name = GetServerKeyNameString();
    folder.Shell( "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-521 -out " + name +
                  ".pvk && openssl pkey -in " + name + ".pvk -pubout -outform DER -out " + name +
                  ".pub && "
                  "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 "
                  "-out SOAPServer.key" );
}

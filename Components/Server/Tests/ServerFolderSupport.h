// ServerFolderSupport.h - what a whole server run in a test needs: a server folder with its keys
// and settings that name a fresh database with the server's schema.

#pragma once

#include <signal.h>

#include <string>

#include "Config/AppConfig.h"
#include "Cryptosystem/KorvelCryptosystemStartup.h"
#include "Cryptosystem/Tests/CryptoTestFiles.h"
#include "Foundation/ProductNames.h"
#include "Runtime/Posix/SignalAction.h"
#include "Server/Database/ServerConnectionStrings.h"
#include "Server/Tests/DatabaseTestSupport.h"
#include "Server/Tests/ServerSchema.h"

// The cryptosystem and the signals a running server relies on; once per process is enough.
inline void PrepareServerProcess() {
    static bool const started = InitializeCryptosystemNoFIPS();
    (void)started;
    Posix::InstallEmptySignalAction( SIGUSR1 );
    Posix::InstallEmptySignalAction( SIGPIPE );
}

// Settings of a server in folder over a fresh database with the server's schema, listening on
// the loopback interface on ports the system chooses.
inline void SetTestServerSettings( AppConfig& config, std::string const& folder ) {
    SQLConnectionStrings const strings = FreshPostgresStrings( ServerSchema() );
    config.SetString( "Path", folder );
    config.SetString( "SQLConnectionString", "postgres:" + strings.dataSource );
    config.SetString( "SQLUID", strings.userName );
    config.SetString( "ServerName", "127.0.0.1" );
    config.SetNumeric( "ServerPort", 0 );
    config.SetString( "ServerSOAPName", "127.0.0.1" );
    config.SetNumeric( "ServerSOAPPort", 0 );
    // The API over plain HTTP, so that tests reach it with any client.
    config.SetBool( "SOAPUseSSLFlag", false );
    config.SetNumeric( "Concurrency", 2 );
    config.SetNumeric( "SOAPConcurrency", 2 );
}

// The process prepared and the settings of a test server in folder logging below logVerbosity.
inline void ConfigureTestServer( AppConfig& config,
                                 std::string const& folder,
                                 unsigned logVerbosity ) {
    PrepareServerProcess();
    SetTestServerSettings( config, folder );
    config.SetNumeric( "LogVerbosityLevel", logVerbosity );
}

// The server's root key pair and the API server's key, made by openssl in the folder.
inline void MakeTestServerKeys( CryptoTestFolder const& folder ) {
    std::string const name = GetServerKeyNameString();
    folder.Shell( "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-521 -out " + name +
                  ".pvk && openssl pkey -in " + name + ".pvk -pubout -outform DER -out " + name +
                  ".pub && "
                  "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 "
                  "-out SOAPServer.key" );
}

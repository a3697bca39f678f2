// APIServerFixture.h - an API server on the server's socket engine over loopback, with a real
// database pool, for the tests of its TLS and of the state of its requests.

#pragma once

#include <stdlib.h>

#include <memory>
#include <string>

#include <boost/filesystem/operations.hpp>

#include "Cryptosystem/KorvelCryptosystemStartup.h"
#include "Network/Linux/ListeningSocket.h"
#include "Network/Linux/Network.h"
#include "Network/Posix/PosixNetwork.h"
#include "Network/Tests/LinuxEngineSupport.h"
#include "Runtime/Pseudorandomizer.h"
#include "Runtime/StopEvent.h"
#include "Logging/ServerDiagnostics.h"
#include "SOAP/Server/SOAPServer.h"
#include "Server/Strings/SQLStringHashes.h"
#include "Server/Tests/ServerFacadeFixture.h"

class APIServerTest : public ServerFacadeTest {
protected:
    APIServerTest()
        : m_folder( MakeFolder() ),
          m_apiConfig( m_clock,
                       m_network,
                       m_threads,
                       m_folder,
                       Posix::MakeIP4SocketAddress( 127, 0, 0, 1, 17472 ) ),
          m_pumps( m_engine.network, m_engine.threadModel, m_engine.clock, 0, 100 ),
          m_acceptor( m_engine.network ),
          m_acceptorIPv6( m_engine.network ),
          m_stringHashes( m_threads ),
          m_noAddress( NoSocketAddressFamily() ) {
        static bool const started = InitializeCryptosystemNoFIPS();
        (void)started;
        m_apiConfig.httpDir.Set( m_folder );
        m_apiConfig.exportDir.Set( m_folder + "/export" );
    }

    ~APIServerTest() override {
        if ( m_server ) {
            m_server->Stop();
            m_server.reset();
        }
        m_pumps.Stop();
        boost::system::error_code ignored;
        boost::filesystem::remove_all( m_folder, ignored );
    }

    // A server listening on the address (port 0 picks one) that is not started yet.
    void Make( bool useSSL,
               SOAPServerTLSSettings tls = SOAPServerTLSSettings(),
               SocketAddress listen = Posix::MakeIP4SocketAddress( 127, 0, 0, 1, 0 ) ) {
        m_server = std::make_unique<SOAPServer>(
            m_engine.clock, m_engine.threadModel, m_appConfig, m_pool, m_pool, m_stringHashes,
            m_engine.network, m_apiConfig, listen, m_noAddress, m_acceptor, m_acceptorIPv6,
            m_pumps, m_folder + "/SystemStatus.txt", useSSL, false, m_stopEvent, m_random,
            m_diagnostics, 4, m_settings, std::move( tls ) );
    }

    unsigned short Port() {
        return LinuxEngineTest::PortOf( m_acceptor.GetListeningAddress() );
    }

    static std::string MakeFolder() {
        char name[] = "/tmp/apiserver-XXXXXX";
        return mkdtemp( name );
    }

    std::string m_folder;
    NetworkConfig m_apiConfig;
    LinuxEngineTest::Engine m_engine;
    Linux::StreamPumpFactory m_pumps;
    Linux::ConnectionAcceptingPump m_acceptor;
    Linux::ConnectionAcceptingPump m_acceptorIPv6;
    SQLStringHashes m_stringHashes;
    SocketAddress m_noAddress;
    MockAppConfig m_appConfig;
    StopEvent m_stopEvent;
    Pseudorandomizer m_random;
    ServerDiagnostics m_diagnostics{ m_engine.clock, m_engine.threadModel, m_appConfig, 0 };
    std::unique_ptr<SOAPServer> m_server;
};

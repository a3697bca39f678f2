// SOAPServerTLSBenchmark.cpp - new TLS connections per second (connect, full TLS 1.2 handshake
// with an RSA-2048 key, close) to the API server on the server's socket engine, against a bare
// loop of blocking OpenSSL accepts and handshakes on a thread of its own as the baseline. One
// OpenSSL client without session reuse serves both.

#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "Config/MockAppConfig.h"
#include "Cryptosystem/KorvelCryptosystemStartup.h"
#include "Cryptosystem/Tests/TLSTestSupport.h"
#include "Logging/ServerDiagnostics.h"
#include "Network/Linux/ListeningSocket.h"
#include "Network/Linux/Network.h"
#include "Network/Posix/PosixNetwork.h"
#include "Network/Tests/LinuxEngineSupport.h"
#include "Runtime/Pseudorandomizer.h"
#include "Runtime/StopEvent.h"
#include "SOAP/Server/SOAPServer.h"
#include "Server/Database/DatabaseConnectionPool.h"
#include "Server/Settings/SettingsCache.h"
#include "Server/Strings/SQLStringHashes.h"
#include "TestSupport/CapturedLog.h"
#include "Topology/NetworkConfig.h"

namespace {

using SSLContextHandle = std::unique_ptr<SSL_CTX, decltype( &SSL_CTX_free )>;

// The API server with TLS on the test RSA key; handshakes alone reach no database.
struct TLSAPIServer {
    TLSAPIServer()
        : pool( engine.clock, engine.threadModel, engine.stop, strings, connectConfig, 1 ),
          settings( engine.threadModel ),
          posixNetwork( engine.threadModel, engine.clock ),
          networkConfig( engine.clock,
                         posixNetwork,
                         engine.threadModel,
                         "/nonexistent",
                         Posix::MakeIP4SocketAddress( 127, 0, 0, 1, 17472 ) ),
          pumps( engine.network, engine.threadModel, engine.clock, 0, 100 ),
          acceptor( engine.network ),
          acceptorIPv6( engine.network ),
          stringHashes( engine.threadModel ),
          noAddress( NoSocketAddressFamily() ),
          diagnostics( engine.clock, engine.threadModel, appConfig, 0 ),
          key( ( InitializeCryptosystemNoFIPS(), TLSTest::LoadKey( "rsa.key" ) ) ),
          soap( engine.clock,
                engine.threadModel,
                appConfig,
                pool,
                pool,
                stringHashes,
                engine.network,
                networkConfig,
                Posix::MakeIP4SocketAddress( 127, 0, 0, 1, 0 ),
                noAddress,
                acceptor,
                acceptorIPv6,
                pumps,
                "",
                true,
                false,
                stopEvent,
                random,
                diagnostics,
                4,
                settings,
                Settings( *key ) ) {
        LinuxEngineTest::RaiseDescriptorLimit();
        soap.Start();
        port = LinuxEngineTest::PortOf( acceptor.GetListeningAddress() );
    }

    ~TLSAPIServer() { soap.Stop(); }

    static SOAPServerTLSSettings Settings( PrivateKey const& privateKey ) {
        SOAPServerTLSSettings tls;
        tls.privateKey = &privateKey;
        tls.certificatePath = TLSTest::Files().Path( "rsa.pem" );
        return tls;
    }

    CapturedLog quiet{ 0 };
    LinuxEngineTest::Engine engine;
    SQLConnectionStrings strings;
    SQLConnectConfig connectConfig;
    DatabaseConnectionPool pool;
    SettingsCache settings;
    Posix::Network posixNetwork;
    NetworkConfig networkConfig;
    Linux::StreamPumpFactory pumps;
    Linux::ConnectionAcceptingPump acceptor;
    Linux::ConnectionAcceptingPump acceptorIPv6;
    SQLStringHashes stringHashes;
    SocketAddress noAddress;
    MockAppConfig appConfig;
    StopEvent stopEvent;
    Pseudorandomizer random;
    ServerDiagnostics diagnostics;
    OwnedPrivateKey key;
    SOAPServer soap;
    unsigned short port = 0;
};

// Accepts on its own listening socket and completes each handshake with plain OpenSSL calls.
struct BareHandshakeServer {
    BareHandshakeServer() : context( SSL_CTX_new( TLS_server_method() ), &SSL_CTX_free ) {
        SSL_CTX_use_certificate_file( context.get(), TLSTest::Files().Path( "rsa.pem" ).c_str(),
                                      SSL_FILETYPE_PEM );
        SSL_CTX_use_PrivateKey_file( context.get(), TLSTest::Files().Path( "rsa.key" ).c_str(),
                                     SSL_FILETYPE_PEM );
        listener = ::socket( AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0 );
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl( INADDR_LOOPBACK );
        socklen_t length = sizeof address;
        ::bind( listener, reinterpret_cast<sockaddr*>( &address ), sizeof address );
        ::listen( listener, 128 );
        ::getsockname( listener, reinterpret_cast<sockaddr*>( &address ), &length );
        port = ntohs( address.sin_port );
        thread = std::thread( [this] { Serve(); } );
    }

    ~BareHandshakeServer() {
        stopping.store( true );
        ::shutdown( listener, SHUT_RDWR );
        thread.join();
        ::close( listener );
    }

    void Serve() {
        while ( !stopping.load() ) {
            int const fd = ::accept4( listener, nullptr, nullptr, SOCK_CLOEXEC );
            if ( fd < 0 ) {
                continue;
            }
            SSL* const ssl = SSL_new( context.get() );
            SSL_set_fd( ssl, fd );
            if ( SSL_accept( ssl ) == 1 ) {
                char byte;
                SSL_read( ssl, &byte, 1 );
            }
            SSL_free( ssl );
            ::close( fd );
        }
    }

    SSLContextHandle context;
    int listener = -1;
    unsigned short port = 0;
    std::atomic<bool> stopping{ false };
    std::thread thread;
};

// Connects, completes a full handshake (no session offered) and closes; false when it failed.
bool NewConnection( SSL_CTX* client, unsigned short port ) {
    int const fd = LinuxEngineTest::ConnectClient( port );
    if ( fd < 0 ) {
        return false;
    }
    SSL* const ssl = SSL_new( client );
    SSL_set_fd( ssl, fd );
    bool const done = SSL_connect( ssl ) == 1;
    if ( done ) {
        SSL_shutdown( ssl );
    }
    SSL_free( ssl );
    ::close( fd );
    return done;
}

void Connections( benchmark::State& state, unsigned short port ) {
    SSLContextHandle client( SSL_CTX_new( TLS_client_method() ), &SSL_CTX_free );
    // The API's contexts speak TLS 1.2 only; the baseline is held to the same.
    SSL_CTX_set_max_proto_version( client.get(), TLS1_2_VERSION );
    SSL_CTX_set_session_cache_mode( client.get(), SSL_SESS_CACHE_OFF );
    for ( auto _ : state ) {
        if ( !NewConnection( client.get(), port ) ) {
            state.SkipWithError( "a handshake failed" );
            break;
        }
    }
    state.SetItemsProcessed( state.iterations() );
}

void BM_BareTLSHandshakes( benchmark::State& state ) {
    static BareHandshakeServer server;
    Connections( state, server.port );
}

void BM_SOAPServerTLSConnections( benchmark::State& state ) {
    static TLSAPIServer server;
    Connections( state, server.port );
}

BENCHMARK( BM_BareTLSHandshakes )->UseRealTime();
BENCHMARK( BM_SOAPServerTLSConnections )->UseRealTime();

}  // namespace

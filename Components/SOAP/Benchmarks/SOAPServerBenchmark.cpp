// SOAPServerBenchmark.cpp - GET /hash/abc with keep-alive over loopback from 1 and 8 blocking
// clients, answered by the API server and, as the baseline, by the HTTP server answering the
// same route, both on the server's socket engine; and the memory the API server holds per idle
// connection (handler and pump) with 1,000 connections open.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Client/Questions/HashedString.h"
#include "Config/MockAppConfig.h"
#include "Cryptosystem/KorvelCryptosystemStartup.h"
#include "Cryptosystem/Tests/TLSTestSupport.h"
#include "HTTP/HTTPRequest.h"
#include "HTTP/HTTPResponse.h"
#include "HTTP/HTTPServer.h"
#include "HTTP/HTTPServerConfig.h"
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
#include "TestSupport/PostgresCluster.h"
#include "Topology/NetworkConfig.h"

namespace {

std::string const kRequest = "GET /hash/abc HTTP/1.1\r\nHost: bench\r\n\r\n";

// Reads one response with a content-length from the blocking socket; false when it ended.
bool ReadResponse( int fd, std::string& buffer ) {
    for ( ;; ) {
        std::size_t const end = buffer.find( "\r\n\r\n" );
        if ( end != std::string::npos ) {
            std::size_t const at = buffer.find( "content-length: " );
            std::size_t const length = at < end ? std::stoul( buffer.substr( at + 16 ) ) : 0;
            if ( buffer.size() >= end + 4 + length ) {
                buffer.erase( 0, end + 4 + length );
                return true;
            }
        }
        char chunk[4096];
        ssize_t const n = ::recv( fd, chunk, sizeof chunk, 0 );
        if ( n <= 0 ) {
            return false;
        }
        buffer.append( chunk, std::size_t( n ) );
    }
}

// Every API request holds a database connector while it runs: an empty database of the test
// cluster serves them.
SQLConnectionStrings DatabaseStrings() {
    PostgresCluster& cluster = PostgresCluster::Shared();
    SQLConnectionStrings strings;
    strings.engine = KorvelDatabaseEngines::PostgresEngine;
    strings.dataSource = cluster.ConnectionString( cluster.FreshDatabase() );
    strings.userName = "korvel";
    return strings;
}

// Both servers on one engine, made once for the whole run.
struct Servers {
    Servers()
        : strings( DatabaseStrings() ),
          pool( engine.clock, engine.threadModel, engine.stop, strings, connectConfig, 16 ),
          settings( engine.threadModel ),
          registration( settings ),
          posixNetwork( engine.threadModel, engine.clock ),
          networkConfig( engine.clock,
                         posixNetwork,
                         engine.threadModel,
                         "/nonexistent",
                         Posix::MakeIP4SocketAddress( 127, 0, 0, 1, 17472 ) ),
          soapPumps( engine.network, engine.threadModel, engine.clock, 0, 100 ),
          soapAcceptor( engine.network ),
          soapAcceptorIPv6( engine.network ),
          stringHashes( engine.threadModel ),
          noAddress( NoSocketAddressFamily() ),
          diagnostics( engine.clock, engine.threadModel, appConfig, 0 ),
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
                soapAcceptor,
                soapAcceptorIPv6,
                soapPumps,
                "",
                false,
                false,
                stopEvent,
                random,
                diagnostics,
                std::thread::hardware_concurrency(),
                settings ),
          httpConfig( appConfig, engine.threadModel ),
          httpPumps( engine.network, engine.threadModel, engine.clock, 0, 100 ),
          httpAcceptor( engine.network ),
          httpAcceptorIPv6( engine.network ),
          http( httpConfig,
                engine.clock,
                engine.threadModel,
                engine.network,
                engine.stop,
                httpAcceptor,
                httpAcceptorIPv6,
                httpPumps,
                Posix::MakeIP4SocketAddress( 127, 0, 0, 1, 0 ),
                noAddress ) {
        InitializeCryptosystemNoFIPS();
        LinuxEngineTest::RaiseDescriptorLimit();
        soap.Start();
        soapPort = LinuxEngineTest::PortOf( soapAcceptor.GetListeningAddress() );
        // The HTTP server reads its key and certificate whether or not it uses them.
        appConfig.SetString( "Path", TLSTest::Files().Folder() );
        appConfig.SetString( "SSLKeyPath", TLSTest::Files().Path( "rsa.key" ) );
        appConfig.SetString( "SSLCertPath", TLSTest::Files().Path( "rsa.pem" ) );
        appConfig.SetNumeric( "MaxQueuedHTTPRequests", 64 );
        http.SetUseTLS( false );
        http.SetConnectionLimit( 4096 );
        http.RegisterRoute(
            "hash", []( MessageEndpoint&, HTTPRequest const& request, HTTPResponse& response ) {
                std::vector<std::string> const parts = request.GetURLParts();
                response.m_headers.SetHeader( HTTPHeaders::ContentType, "text/plain" );
                response.m_body = std::to_string(
                    HashedString::HashWithCaseFlag( parts.size() > 1 ? parts[1] : "", false ) );
                return true;
            } );
        http.Start();
        httpPort = LinuxEngineTest::PortOf( httpAcceptor.GetListeningAddress() );
    }

    ~Servers() {
        soap.Stop();
        http.Stop();
    }

    CapturedLog quiet{ 0 };
    LinuxEngineTest::Engine engine;
    SQLConnectionStrings strings;
    SQLConnectConfig connectConfig;
    DatabaseConnectionPool pool;
    SettingsCache settings;
    ScopedGlobalSettingsCacheRegistration registration;
    Posix::Network posixNetwork;
    NetworkConfig networkConfig;
    Linux::StreamPumpFactory soapPumps;
    Linux::ConnectionAcceptingPump soapAcceptor;
    Linux::ConnectionAcceptingPump soapAcceptorIPv6;
    SQLStringHashes stringHashes;
    SocketAddress noAddress;
    MockAppConfig appConfig;
    StopEvent stopEvent;
    Pseudorandomizer random;
    ServerDiagnostics diagnostics;
    SOAPServer soap;
    HTTPServerConfig httpConfig;
    Linux::StreamPumpFactory httpPumps;
    Linux::ConnectionAcceptingPump httpAcceptor;
    Linux::ConnectionAcceptingPump httpAcceptorIPv6;
    HTTPServer http;
    unsigned short soapPort = 0;
    unsigned short httpPort = 0;
};

Servers& TheServers() {
    static Servers servers;
    return servers;
}

void KeepAliveRequests( benchmark::State& state, bool soap ) {
    Servers& servers = TheServers();
    int const fd = LinuxEngineTest::ConnectClient( soap ? servers.soapPort : servers.httpPort );
    std::string buffer;
    for ( auto _ : state ) {
        if ( !LinuxEngineTest::SendAll( fd, kRequest ) || !ReadResponse( fd, buffer ) ) {
            state.SkipWithError( "the connection ended" );
            break;
        }
    }
    ::close( fd );
    state.SetItemsProcessed( state.iterations() );
}

void BM_SOAPServerHash( benchmark::State& state ) {
    KeepAliveRequests( state, true );
}

void BM_HTTPServerHash( benchmark::State& state ) {
    KeepAliveRequests( state, false );
}

BENCHMARK( BM_HTTPServerHash )->Threads( 1 )->Threads( 8 )->UseRealTime();
BENCHMARK( BM_SOAPServerHash )->Threads( 1 )->Threads( 8 )->UseRealTime();

// Heap bytes the API server holds per connection that is open and idle after one request.
void BM_SOAPServerIdleConnectionMemory( benchmark::State& state ) {
    Servers& servers = TheServers();
    int const count = 1000;
    for ( auto _ : state ) {
        std::size_t const before = mallinfo2().uordblks;
        std::vector<int> clients;
        std::string buffer;
        for ( int i = 0; i < count; ++i ) {
            int const fd = LinuxEngineTest::ConnectClient( servers.soapPort );
            if ( fd < 0 || !LinuxEngineTest::SendAll( fd, kRequest ) ||
                 !ReadResponse( fd, buffer ) ) {
                state.SkipWithError( "a connection failed" );
                break;
            }
            clients.push_back( fd );
        }
        std::size_t const after = mallinfo2().uordblks;
        state.counters["bytes_per_connection"] =
            ( static_cast<double>( after ) - static_cast<double>( before ) ) / count;
        for ( int fd : clients ) {
            ::close( fd );
        }
    }
}

BENCHMARK( BM_SOAPServerIdleConnectionMemory )->Iterations( 1 )->UseRealTime();

}  // namespace

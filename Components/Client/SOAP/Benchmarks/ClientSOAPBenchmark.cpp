// ClientSOAPBenchmark.cpp - the local API endpoint: a GetObject listing of 1,000 rows over
// loopback against a plain socket server sending the same answer (and the download manager's
// share of it), and request parsing against expat alone on the same body.

#include <expat.h>

#include <atomic>
#include <thread>

#include <benchmark/benchmark.h>

#include "Client/SOAP/Tests/SOAPTestSupport.h"

using namespace SOAPTesting;

namespace {

// The endpoint with 1,000 wanted URLs; no gtest test runs it, only its members are used.
class Endpoint : public SOAPFixture {
public:
    Endpoint() {
        Make( false );
        Attach();
        for ( int i = 0; i < 1000; ++i ) {
            std::string const n = std::to_string( 100000 + i );
            manager->AddURLWanted( "http://files.example/" + n, DownloadFolder() + "/f" + n,
                                   false );
        }
        server->Start( *manager );
    }

    void TestBody() override {}

    unsigned short Port() const { return port; }

    DownloadManager& Manager() { return *manager; }

    std::string Answer( std::string const& body ) { return Process( body ); }
};

std::string const LISTING_BODY =
    "<korvel_soap_request><command>GetObject</command><object_list><download><url/></download>"
    "</object_list><options><row_count>1000</row_count></options></korvel_soap_request>";

// One request and its whole answer on a new connection.
std::size_t RoundTrip( unsigned short port, std::string const& request ) {
    RawClient client( port );
    client.Send( request );
    return client.ReadAll().size();
}

// Reads a request of the known size, sends the fixed answer and closes, one connection at a
// time, until stopped.
class PlainServer {
public:
    PlainServer( std::string answer, std::size_t requestSize )
        : m_answer( std::move( answer ) ),
          m_requestSize( requestSize ),
          m_listener( ::socket( AF_INET, SOCK_STREAM, 0 ) ) {
        int const on = 1;
        ::setsockopt( m_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on );
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl( INADDR_LOOPBACK );
        socklen_t length = sizeof address;
        ::bind( m_listener, reinterpret_cast<sockaddr*>( &address ), sizeof address );
        ::getsockname( m_listener, reinterpret_cast<sockaddr*>( &address ), &length );
        m_port = ntohs( address.sin_port );
        ::listen( m_listener, 128 );
        m_thread = std::thread( [this] { Serve(); } );
    }

    ~PlainServer() {
        m_stop = true;
        ::shutdown( m_listener, SHUT_RDWR );
        m_thread.join();
        ::close( m_listener );
    }

    unsigned short Port() const { return m_port; }

private:
    void Serve() {
        char buffer[65536];
        while ( !m_stop ) {
            int const fd = ::accept( m_listener, nullptr, nullptr );
            if ( fd < 0 ) {
                continue;
            }
            std::size_t got = 0;
            while ( got < m_requestSize ) {
                ssize_t const n = ::recv( fd, buffer, sizeof buffer, 0 );
                if ( n <= 0 ) {
                    break;
                }
                got += static_cast<std::size_t>( n );
            }
            ::send( fd, m_answer.data(), m_answer.size(), MSG_NOSIGNAL );
            ::shutdown( fd, SHUT_WR );
            ::close( fd );
        }
    }

    std::string m_answer;
    std::size_t m_requestSize;
    int m_listener;
    unsigned short m_port = 0;
    std::atomic<bool> m_stop{ false };
    std::thread m_thread;
};

Endpoint& TheEndpoint() {
    static Endpoint* endpoint = new Endpoint();
    return *endpoint;
}

void BM_GetObject1000RowsOverLoopback( benchmark::State& state ) {
    Endpoint& endpoint = TheEndpoint();
    std::string const request = HTTPRequest( LISTING_BODY );
    std::size_t bytes = 0;
    for ( auto _ : state ) {
        bytes = RoundTrip( endpoint.Port(), request );
    }
    state.SetItemsProcessed( state.iterations() );
    state.counters["answer_bytes"] = static_cast<double>( bytes );
}

void BM_PlainSocketSameBytes( benchmark::State& state ) {
    Endpoint& endpoint = TheEndpoint();
    std::string const request = HTTPRequest( LISTING_BODY );
    PlainServer server( endpoint.Answer( LISTING_BODY ), request.size() );
    std::size_t bytes = 0;
    for ( auto _ : state ) {
        bytes = RoundTrip( server.Port(), request );
    }
    state.SetItemsProcessed( state.iterations() );
    state.counters["answer_bytes"] = static_cast<double>( bytes );
}

// What the listing asks of the download manager alone: the status of each of its rows.
void BM_DownloadManagerStatuses1000( benchmark::State& state ) {
    Endpoint& endpoint = TheEndpoint();
    for ( auto _ : state ) {
        benchmark::DoNotOptimize( endpoint.Manager().GetURLStatuses() );
    }
}

// The same listing answered in process: the endpoint's parsing and formatting on top of the
// manager's statuses, without the connection.
void BM_GetObject1000RowsInProcess( benchmark::State& state ) {
    Endpoint& endpoint = TheEndpoint();
    for ( auto _ : state ) {
        benchmark::DoNotOptimize( endpoint.Answer( LISTING_BODY ) );
    }
}

// A request naming 1,000 downloads.
std::string const& LargeBody() {
    static std::string const body = [] {
        std::string text = "<korvel_soap_request><command>NoSuchCommand</command><object_list>";
        for ( int i = 0; i < 1000; ++i ) {
            text += "<download><url>http://files.example/" + std::to_string( i ) +
                    "?a=1&amp;b=2</url><name>file" + std::to_string( i ) + "</name></download>";
        }
        return text + "</object_list></korvel_soap_request>";
    }();
    return body;
}

void BM_RequestParsing( benchmark::State& state ) {
    std::string const& body = LargeBody();
    for ( auto _ : state ) {
        benchmark::DoNotOptimize( ProcessClientSOAPRequest( nullptr, "", body ) );
    }
    state.SetBytesProcessed( state.iterations() * static_cast<std::int64_t>( body.size() ) );
}

void XMLCALL CountStart( void* user, XML_Char const*, XML_Char const** ) {
    ++*static_cast<std::size_t*>( user );
}

void XMLCALL CountEnd( void*, XML_Char const* ) {}

void XMLCALL CountText( void* user, XML_Char const*, int length ) {
    *static_cast<std::size_t*>( user ) += static_cast<std::size_t>( length );
}

void BM_ExpatAlone( benchmark::State& state ) {
    std::string const& body = LargeBody();
    for ( auto _ : state ) {
        XML_Parser parser = XML_ParserCreateNS( nullptr, ':' );
        std::size_t count = 0;
        XML_SetUserData( parser, &count );
        XML_SetElementHandler( parser, CountStart, CountEnd );
        XML_SetCharacterDataHandler( parser, CountText );
        XML_Parse( parser, body.data(), static_cast<int>( body.size() ), XML_TRUE );
        XML_ParserFree( parser );
        benchmark::DoNotOptimize( count );
    }
    state.SetBytesProcessed( state.iterations() * static_cast<std::int64_t>( body.size() ) );
}

}  // namespace

BENCHMARK( BM_GetObject1000RowsOverLoopback )->UseRealTime();
BENCHMARK( BM_PlainSocketSameBytes )->UseRealTime();
BENCHMARK( BM_DownloadManagerStatuses1000 );
BENCHMARK( BM_GetObject1000RowsInProcess );
BENCHMARK( BM_RequestParsing );
BENCHMARK( BM_ExpatAlone );

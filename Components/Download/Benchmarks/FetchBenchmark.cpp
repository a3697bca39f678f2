// FetchBenchmark.cpp - a 256 MiB body from a loopback sendfile server through the transfer object,
// against a bare libcurl handle.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "Config/MockAppConfig.h"
#include "Cryptosystem/OpenSSL/OpenSSLCryptosystem.h"
#include "Download/Curl.h"
#include "Download/FetchWithProgress.h"
#include "Download/ProgressFile.h"
#include "Foundation/OctetSink.h"

namespace {

constexpr std::size_t kBodySize = 256u << 20;

// Answers every connection's request with the whole file, sent by sendfile.
class SendfileServer {
public:
    SendfileServer() {
        char name[] = "/tmp/korvel-fetch-bench-XXXXXX";
        m_file = mkstemp( name );
        unlink( name );
        if ( ftruncate( m_file, kBodySize ) != 0 ) {
            std::abort();
        }
        m_listener = socket( AF_INET, SOCK_STREAM, 0 );
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl( INADDR_LOOPBACK );
        bind( m_listener, reinterpret_cast<sockaddr*>( &address ), sizeof( address ) );
        listen( m_listener, 8 );
        socklen_t length = sizeof( address );
        getsockname( m_listener, reinterpret_cast<sockaddr*>( &address ), &length );
        m_port = ntohs( address.sin_port );
        m_thread = std::thread( [this] { Serve(); } );
    }

    ~SendfileServer() {
        m_stop = true;
        shutdown( m_listener, SHUT_RDWR );
        close( m_listener );
        m_thread.join();
        close( m_file );
    }

    std::string URL() const { return "http://127.0.0.1:" + std::to_string( m_port ) + "/body"; }

private:
    void Serve() {
        while ( !m_stop ) {
            int connection = accept( m_listener, nullptr, nullptr );
            if ( connection < 0 ) {
                return;
            }
            char request[4096];
            std::string received;
            while ( received.find( "\r\n\r\n" ) == std::string::npos ) {
                ssize_t n = read( connection, request, sizeof( request ) );
                if ( n <= 0 ) {
                    break;
                }
                received.append( request, static_cast<std::size_t>( n ) );
            }
            std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string( kBodySize ) +
                               "\r\nConnection: close\r\n\r\n";
            if ( write( connection, head.data(), head.size() ) < 0 ) {
                close( connection );
                continue;
            }
            off_t offset = 0;
            while ( static_cast<std::size_t>( offset ) < kBodySize ) {
                if ( sendfile( connection, m_file, &offset, kBodySize - offset ) <= 0 ) {
                    break;
                }
            }
            close( connection );
        }
    }

    int m_file = -1;
    int m_listener = -1;
    unsigned short m_port = 0;
    std::atomic<bool> m_stop{ false };
    std::thread m_thread;
};

SendfileServer& Server() {
    static SendfileServer server;
    return server;
}

class CountingSink : public OctetSink {
public:
    void Write( Range<std::uint8_t const*> octets ) override { bytes += octets.size(); }

    void End() override {}

    std::size_t bytes = 0;
};

std::size_t CountBytes( char*, std::size_t size, std::size_t count, void* user ) {
    *static_cast<std::size_t*>( user ) += size * count;
    return size * count;
}

void BM_BareLibcurl( benchmark::State& state ) {
    std::string url = Server().URL();
    for ( auto _ : state ) {
        std::size_t bytes = 0;
        CURL* handle = curl_easy_init();
        curl_easy_setopt( handle, CURLOPT_URL, url.c_str() );
        curl_easy_setopt( handle, CURLOPT_WRITEFUNCTION, &CountBytes );
        curl_easy_setopt( handle, CURLOPT_WRITEDATA, &bytes );
        if ( curl_easy_perform( handle ) != CURLE_OK || bytes != kBodySize ) {
            state.SkipWithError( "bare transfer failed" );
        }
        curl_easy_cleanup( handle );
    }
    state.SetBytesProcessed( static_cast<int64_t>( state.iterations() * kBodySize ) );
}

void BM_CurlTransferObject( benchmark::State& state ) {
    std::string url = Server().URL();
    MockAppConfig config;
    for ( auto _ : state ) {
        CountingSink sink;
        Curl curl( url, Curl::REQUEST_GET, {}, config, Curl::PROXY_BYPASS );
        curl.SetDataSink( sink );
        curl.m_progressCallbacks.push_back( []( double, double ) {} );
        if ( !curl.Fetch() || sink.bytes != kBodySize ) {
            state.SkipWithError( "transfer failed" );
        }
    }
    state.SetBytesProcessed( static_cast<int64_t>( state.iterations() * kBodySize ) );
}

// Counts the stores, each of which renames a record into place.
class CountingProgressFile : public ProgressFile {
public:
    using ProgressFile::ProgressFile;

    void store() override {
        ++stores;
        ProgressFile::store();
    }

    void storeProgress() override {
        ++stores;
        ProgressFile::storeProgress();
    }

    long stores = 0;
};

void BM_CurlWithProgressFile( benchmark::State& state ) {
    static OpenSSLCryptosystem cryptosystem;
    InstallKorvelCryptosystem( &cryptosystem );
    std::string url = Server().URL();
    MockAppConfig config;
    char pattern[] = "/var/tmp/korvel-fetch-bench-XXXXXX";
    std::string folder = mkdtemp( pattern );
    long stores = 0;
    double seconds = 0;
    for ( auto _ : state ) {
        auto start = std::chrono::steady_clock::now();
        CountingSink sink;
        CountingProgressFile progress( folder + "/progress_1", "" );
        Curl curl( url, Curl::REQUEST_GET, {}, config, Curl::PROXY_BYPASS );
        curl.SetDataSink( sink );
        if ( !CurlHelper::FetchWithProgress( curl, progress,
                                             CurlHelper::kProgressFileMinReportInterval ) ||
             sink.bytes != kBodySize ) {
            state.SkipWithError( "transfer failed" );
        }
        stores = progress.stores;
        seconds = std::chrono::duration<double>( std::chrono::steady_clock::now() - start ).count();
    }
    std::filesystem::remove_all( folder );
    state.counters["renames"] = static_cast<double>( stores );
    state.counters["allowed"] = 1 + seconds;  // one record a second
    state.SetBytesProcessed( static_cast<int64_t>( state.iterations() * kBodySize ) );
}

}  // namespace

BENCHMARK( BM_CurlWithProgressFile )->Unit( benchmark::kMillisecond )->UseRealTime()->MinTime( 2 );
BENCHMARK( BM_BareLibcurl )->Unit( benchmark::kMillisecond )->UseRealTime()->MinTime( 2 );
BENCHMARK( BM_CurlTransferObject )->Unit( benchmark::kMillisecond )->UseRealTime()->MinTime( 2 );

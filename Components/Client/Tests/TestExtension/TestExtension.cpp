// TestExtension.cpp - a small client-extension library for tests: answers the host's start and
// stop commands, asks for a restart when told to, and records what happens to a file.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "ExtensionSdk/ExtensionBuffer.h"

namespace {

// Controller commands as they travel: an empty message in field 100, 101 or 200.
unsigned char const kStart[] = { 0xA2, 0x06, 0x00 };
unsigned char const kStop[] = { 0xAA, 0x06, 0x00 };
unsigned char const kRestart[] = { 0xC2, 0x0C, 0x00 };

korvel_ext_call_fn g_hostReceive = nullptr;
void* g_hostContext = nullptr;
int g_context = 0;
std::thread g_restartThread;

std::string Mode() {
    char const* mode = std::getenv( "KORVEL_TEST_EXTENSION_MODE" );
    return mode == nullptr ? std::string() : std::string( mode );
}

void Record( std::string const& what ) {
    char const* path = std::getenv( "KORVEL_TEST_RECORD" );
    if ( path == nullptr ) {
        return;
    }
#ifdef TEST_EXTENSION_SWAPPED
    std::string const line = "swapped " + what + "\n";
#else
    std::string const line = "extension " + what + "\n";
#endif
    int const fd = ::open( path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600 );
    if ( fd >= 0 ) {
        (void)!::write( fd, line.data(), line.size() );
        ::close( fd );
    }
}

// Runs when the library is loaded: before the host calls anything in it.
__attribute__( ( constructor ) ) void OnLoad() {
    Record( "loaded" );
}

bool Is( korvel_ext_buffer const* in, unsigned char const* bytes ) {
    return in->data != nullptr && in->size == 3 && std::memcmp( in->data, bytes, 3 ) == 0;
}

void FreeBytes( void* data ) {
    std::free( data );
}

void AskForRestart() {
    std::this_thread::sleep_for( std::chrono::milliseconds( 200 ) );
    korvel_ext_buffer const request{ const_cast<std::uint8_t*>( kRestart ), 3, nullptr };
    korvel_ext_buffer reply{ nullptr, 0, nullptr };
    int const result = g_hostReceive( g_hostContext, &request, &reply );
    Record( "restart-result=" + std::to_string( result ) +
            " reply=" + ( reply.data != nullptr ? "set" : "empty" ) );
    if ( reply.data != nullptr && reply.release != nullptr ) {
        reply.release( reply.data );
    }
    // Commands the host does not take.
    korvel_ext_buffer const start{ const_cast<std::uint8_t*>( kStart ), 3, nullptr };
    korvel_ext_buffer other{ nullptr, 0, nullptr };
    Record(
        "start-to-host-result=" + std::to_string( g_hostReceive( g_hostContext, &start, &other ) ) +
        " reply=" + ( other.data != nullptr ? "set" : "empty" ) );
}

int Receive( void* context, korvel_ext_buffer const* in, korvel_ext_buffer* out ) {
    if ( context != &g_context ) {
        return 5;
    }
    if ( Is( in, kStart ) ) {
        Record( "start" );
        if ( Mode() == "restart" ) {
            g_restartThread = std::thread( AskForRestart );
        }
    } else if ( Is( in, kStop ) ) {
        if ( g_restartThread.joinable() ) {
            g_restartThread.join();
        }
        Record( "stop" );
    } else {
        return 2;
    }
    out->data = static_cast<std::uint8_t*>( std::malloc( 1 ) );
    out->size = 0;
    out->release = &FreeBytes;
    return 0;
}

}  // namespace

extern "C" __attribute__( ( visibility( "default" ) ) ) int cx_initialize(
    void* hostContext,
    korvel_ext_call_fn hostReceive,
    void** extensionContext,
    korvel_ext_call_fn* extensionReceive ) {
    std::string const mode = Mode();
    Record( "initialize" );
    if ( mode == "fail-init" ) {
        return 1;
    }
    g_hostContext = hostContext;
    g_hostReceive = hostReceive;
    if ( mode != "no-callback" ) {
        *extensionContext = &g_context;
        *extensionReceive = &Receive;
    }
    return 0;
}

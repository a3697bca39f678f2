// TestExtension.cpp - a small client-extension library for tests: answers the host's start and
// stop commands, asks for a restart when told to, hosts one extension that logs a line and
// publishes an event through the SDK, and records what happens to a file.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <google/protobuf/any.pb.h>

#include "ExtensionSdk/CoreServices.h"
#include "ExtensionSdk/ExtensionBuffer.h"
#include "ExtensionSdk/ExtensionEntry.h"
#include "Protobuf/KorvelClientExtensions.pb.h"
#include "Protobuf/KorvelClientExtensions_Core.pb.h"

namespace api = korvel::client_extensions::api;
namespace core = korvel::client_extensions::core;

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

// The framework's half of the api protocol, as far as one extension using the logging and events
// services needs it. Every message on either side goes through the host's SDK and schema code.
constexpr std::uint32_t kExtensionId = 7;
constexpr std::uint32_t kLoggingProvider = 21;
constexpr std::uint32_t kEventsProvider = 22;
int g_framework = 0;

void ServeLogging( api::CallProviderIn const& call, api::CallProviderOut& result ) {
    core::LoggingCommandIn command;
    (void)call.args().UnpackTo( &command );
    core::LoggingEmitIn const& emit = command.emit();
    Record( "log level=" + core::LoggingLevel_Name( emit.level() ) +
            " extension=" + std::to_string( emit.extension_id() ) + " name=" + emit.name() +
            " message=" + emit.message() );
    core::LoggingCommandOut reply;
    reply.mutable_emit()->set_level( core::Debug );
    result.mutable_result()->PackFrom( reply );
}

void ServeEvents( api::CallProviderIn const& call, api::CallProviderOut& result ) {
    core::EventsCommandIn command;
    (void)call.args().UnpackTo( &command );
    core::EventPublishIn const& publish = command.publish();
    core::EventTypeExtensionAdded added;
    bool const unpacked = publish.data().UnpackTo( &added );
    Record( "event extension=" + std::to_string( publish.extension_id() ) +
            " type=" + std::to_string( publish.event_type() ) +
            " data=" + ( unpacked ? added.ShortDebugString() : "?" ) );
    core::EventsCommandOut reply;
    reply.mutable_publish();
    result.mutable_result()->PackFrom( reply );
}

int ServeCommand( korvel_ext_buffer const* in, korvel_ext_buffer* out ) {
    api::CommandIn command;
    if ( !api::AutoProtobufMsg( *in ).ParseInto( command ) ) {
        return 5;
    }
    api::CommandOut reply;
    reply.set_code( 0 );
    if ( command.has_get_provider() && command.get_provider().domain() == "core" ) {
        std::string const& name = command.get_provider().name();
        reply.mutable_get_provider()->set_provider_id( name == "logging" ? kLoggingProvider
                                                                         : kEventsProvider );
    } else if ( command.has_call_provider() &&
                command.call_provider().provider_id() == kLoggingProvider ) {
        ServeLogging( command.call_provider(), *reply.mutable_call_provider() );
    } else if ( command.has_call_provider() &&
                command.call_provider().provider_id() == kEventsProvider ) {
        ServeEvents( command.call_provider(), *reply.mutable_call_provider() );
    } else {
        reply.set_code( 6 );
    }
    api::ProtobufMsg::CopyFrom( reply, *out );
    return 0;
}

// No exception crosses the boundary.
int FrameworkReceive( void* context, korvel_ext_buffer const* in, korvel_ext_buffer* out ) {
    if ( context != &g_framework ) {
        return 5;
    }
    try {
        return ServeCommand( in, out );
    } catch ( ... ) {
        return 1;
    }
}

void ExtensionStopped() {
    Record( "entry stopped" );
}

// Once started, logs one line and publishes one event.
class RoundTripExtension : public api::ExtensionEntry {
public:
    RoundTripExtension() : ExtensionEntry( &ExtensionStopped ) {}

    std::string const& GetDomain() const override { return m_domain; }

    void OnStartExtension( api::StartExtensionIn const& request,
                           api::StartExtensionOut& reply ) override {
        ExtensionEntry::OnStartExtension( request, reply );
        core::Logger logger( GetProvider( "core", "logging" ), GetExtensionId(), "round-trip" );
        if ( logger.IsWorthIt( core::Info ) ) {
            logger.Emit( core::Info, "hello from the extension" );
        }
        Record( "logger level=" + core::LoggingLevel_Name( logger.GetLatestLevel() ) );
        core::EventTypeExtensionAdded added;
        added.set_domain( m_domain );
        added.set_id( GetExtensionId() );
        core::EventPublisher( GetProvider( "core", "events" ) )
            .Publish( GetExtensionId(), core::kExtensionAdded, added );
    }

private:
    std::string const m_domain = "test";
};

std::unique_ptr<RoundTripExtension> g_extension;
std::unique_ptr<api::ProtobufSender> g_toExtension;

// The framework's own command to its extension; the reply's code, or the exception's text.
std::string SendToExtension( api::CommandIn const& command ) {
    try {
        api::CommandOut reply;
        g_toExtension->Send( command, reply );
        return "code=" + std::to_string( reply.code() );
    } catch ( std::exception const& e ) {
        return std::string( "failed: " ) + e.what();
    }
}

void StartExtension() {
    g_extension = std::make_unique<RoundTripExtension>();
    void* entryContext = nullptr;
    korvel_ext_call_fn entryReceive = nullptr;
    g_extension->Init1( &g_framework, &FrameworkReceive, &entryContext, &entryReceive );
    g_toExtension = std::make_unique<api::ProtobufSender>( entryContext, entryReceive );
    api::CommandIn start;
    start.mutable_start_extension()->set_extension_id( kExtensionId );
    Record( "entry started " + SendToExtension( start ) );
}

void StopExtension() {
    api::CommandIn stop;
    stop.mutable_stop_extension();
    Record( "entry stop answered " + SendToExtension( stop ) );
    g_toExtension.reset();
    g_extension.reset();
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
        if ( Mode() == "round-trip" ) {
            StartExtension();
        }
    } else if ( Is( in, kStop ) ) {
        if ( g_restartThread.joinable() ) {
            g_restartThread.join();
        }
        if ( g_extension ) {
            StopExtension();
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

// The extension schema's file as this library sees it, for the host to compare with its own.
extern "C" __attribute__( ( visibility( "default" ) ) ) void const* test_extension_core_schema() {
    return core::LoggingCommandIn::descriptor()->file();
}

// ExtensionEntryTest.cpp - an extension entry driven by a fake framework: dispatch, error replies,
// providers both ways and stopping.

#include "ExtensionSdk/ExtensionEntry.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/any.pb.h>
#include <gtest/gtest.h>

#include "ExtensionSdk/Tests/FakeFramework.h"
#include "Protobuf/KorvelClientExtensions_Core.pb.h"

using namespace korvel::client_extensions::api;
using korvel::client_extensions::api::testing::FakeFramework;
namespace core = korvel::client_extensions::core;

namespace {

std::vector<std::string> g_events;
std::mutex g_eventsLock;

void Note( std::string const& event ) {
    std::lock_guard<std::mutex> const locked( g_eventsLock );
    g_events.push_back( event );
}

class TestEntry : public ExtensionEntry {
public:
    TestEntry() : ExtensionEntry( []() { g_events.push_back( "stop callback" ); } ) {}

    std::string const& GetDomain() const override { return m_domain; }

private:
    std::string m_domain = "test";
};

// Echoes a respond command's payload back in a register command; throws what it is told to.
class TestProvider : public ProviderEntry {
public:
    explicit TestProvider( std::string name, std::string throws = "" )
        : m_name( std::move( name ) ), m_throws( std::move( throws ) ) {}

    std::string const& GetName() override { return m_name; }

    void Call( google::protobuf::Any const& args, google::protobuf::Any& result ) override {
        if ( m_throws == "error" ) {
            throw Error( static_cast<int>( 0x80000002u ), "custom failure" );
        }
        if ( m_throws == "std" ) {
            throw std::runtime_error( "plain failure" );
        }
        if ( m_throws == "other" ) {
            throw 42;
        }
        core::MailboxRespondIn in;
        if ( !args.UnpackTo( &in ) ) {
            throw Error( kInvalidArgument, "bad args" );
        }
        core::MailboxRegisterIn out;
        out.set_command_name( in.payload() );
        result.PackFrom( out );
    }

    void InitiateStop() override {
        Note( "stop " + m_name );
        if ( m_throws == "stop" ) {
            throw std::runtime_error( "stop failed" );
        }
    }

    void Start( std::uint32_t id ) override {
        Note( "start " + m_name + " " + std::to_string( id ) );
    }

private:
    std::string m_name;
    std::string m_throws;
};

Owned<ProviderEntry*, DisposeByDeleting> Make( std::string name, std::string throws = "" ) {
    return Owned<ProviderEntry*, DisposeByDeleting>(
        new TestProvider( std::move( name ), std::move( throws ) ) );
}

std::string WhatOf( std::function<void()> const& f ) {
    try {
        f();
    } catch ( std::exception const& e ) {
        return e.what();
    }
    return "<no exception>";
}

TEST( ExtensionEntryTest, StartingAndRefusals ) {
    TestEntry entry;
    EXPECT_EQ( "Cannot create ProtobufSender with null sendFn", WhatOf( [&] {
                   void* c;
                   korvel_ext_call_fn f;
                   entry.Init1( nullptr, nullptr, &c, &f );
               } ) );
    EXPECT_EQ( "Illegal attempt to register provider 'p'' before extension started",
               WhatOf( [&] { entry.RegisterProvider( Make( "p" ) ); } ) );
    EXPECT_EQ( "Illegal attempt to get provider before extension started",
               WhatOf( [&] { entry.GetProvider( "core", "mailbox" ); } ) );

    FakeFramework framework;
    framework.Attach( entry );
    CommandOut reply;
    CommandIn start;
    start.mutable_start_extension();
    ASSERT_EQ( 0, framework.Send( start, reply ) );
    EXPECT_EQ( 5, reply.code() );
    EXPECT_EQ( "no extension id given", reply.message() );
    EXPECT_FALSE( reply.has_start_extension() );
    EXPECT_EQ( 0, framework.Start( 7 ) );
    EXPECT_EQ( 7u, entry.GetExtensionId() );

    // Commands the framework may not send, or that this side does not know.
    struct Case {
        std::string bytes;
        int code;
    };

    CommandIn registerCommand;
    registerCommand.mutable_register_provider();
    CommandIn getCommand;
    getCommand.mutable_get_provider();
    Case const cases[] = {
        { "", 5 },
        { registerCommand.SerializeAsString(), 5 },
        { getCommand.SerializeAsString(), 5 },
        { std::string( "\xca\x06\x00", 3 ), 5 },  // field 105 is no case: it parses as unknown
    };
    for ( Case const& c : cases ) {
        CommandIn command;
        ASSERT_TRUE( command.ParseFromString( c.bytes ) );
        ASSERT_EQ( 0, framework.Send( command, reply ) );
        EXPECT_EQ( c.code, reply.code() ) << c.bytes.size();
        EXPECT_FALSE( reply.has_message() );
    }

    // Before Init1 a start is refused with the state fault's text.
    TestEntry fresh;
    void* context = &fresh;
    CommandOut freshReply;
    std::string const bytes = start.SerializeAsString();
    korvel_ext_buffer in{ reinterpret_cast<std::uint8_t*>( const_cast<char*>( bytes.data() ) ),
                          static_cast<std::uint32_t>( bytes.size() ), nullptr };
    AutoProtobufMsg out;
    start.mutable_start_extension()->set_extension_id( 3 );
    ASSERT_EQ( 0, ExtensionEntry::OnRecvFn( context, &in, out.GetMsg() ) );
    ASSERT_TRUE( out.ParseInto( freshReply ) );
    EXPECT_EQ( 1, freshReply.code() );
    EXPECT_EQ( "Unexpected state. StartExtension called before init", freshReply.message() );
}

TEST( ExtensionEntryTest, LocalProvidersServeCalls ) {
    g_events.clear();
    TestEntry entry;
    FakeFramework framework;
    framework.Attach( entry );
    ASSERT_EQ( 0, framework.Start( 7 ) );

    std::uint32_t next = 3;
    framework.handler = [&]( CommandIn const& in, CommandOut& out ) {
        EXPECT_EQ( 7u, in.register_provider().extension_id() );
        out.set_code( 0 );
        out.mutable_register_provider()->set_provider_id( next++ );
        return 0;
    };
    for ( char const* throws : { "", "error", "std", "other" } ) {
        entry.RegisterProvider( Make( std::string( "p" ) + throws, throws ) );
    }
    // Field 100 holding extension id 7 and the name "p".
    EXPECT_EQ( std::string( "\xa2\x06\x05\x08\x07\x12\x01p", 8 ),
               framework.received[0].SerializeAsString() );
    EXPECT_EQ( "start p 3", g_events[0] );

    auto call = [&]( std::uint32_t id, bool withId, CommandOut& reply ) {
        CommandIn command;
        if ( withId ) {
            command.mutable_call_provider()->set_provider_id( id );
        } else {
            command.mutable_call_provider();
        }
        core::MailboxRespondIn args;
        args.set_payload( "hello" );
        command.mutable_call_provider()->mutable_args()->PackFrom( args );
        return framework.Send( command, reply );
    };
    CommandOut reply;
    ASSERT_EQ( 0, call( 3, true, reply ) );
    EXPECT_EQ( 0, reply.code() );
    core::MailboxRegisterIn result;
    ASSERT_TRUE( reply.call_provider().result().UnpackTo( &result ) );
    EXPECT_EQ( "hello", result.command_name() );

    struct Case {
        std::uint32_t id;
        bool withId;
        int code;
        std::string message;
    };

    Case const cases[] = {
        { 0, false, 5, "provider is required" },
        { 99, true, 3, "" },
        { 4, true, static_cast<int>( 0x80000002u ), "custom failure" },
        { 5, true, 1, "plain failure" },
    };
    for ( Case const& c : cases ) {
        ASSERT_EQ( 0, call( c.id, c.withId, reply ) );
        EXPECT_EQ( c.code, reply.code() ) << c.id;
        EXPECT_EQ( c.message, reply.message() ) << c.id;
        EXPECT_FALSE( reply.has_call_provider() );
    }
    // Something that is no exception class: result 1 and no reply.
    EXPECT_EQ( 1, call( 6, true, reply ) );
    EXPECT_EQ( "<no reply>", reply.message() );

    // A second registration under a used id replaces the first; by name the smaller id wins.
    framework.handler = []( CommandIn const&, CommandOut& out ) {
        out.set_code( 0 );
        out.mutable_register_provider()->set_provider_id( 4 );
        return 0;
    };
    entry.RegisterProvider( Make( "p" ) );
    ASSERT_EQ( 0, call( 4, true, reply ) );
    EXPECT_EQ( 0, reply.code() );
    EXPECT_EQ( &entry.GetLocalProvider( "p" ), &entry.GetLocalProvider( "p" ) );
    ASSERT_EQ( 0, call( 3, true, reply ) );
    EXPECT_EQ( "KCExt API error: unrecognized provider : nobody",
               WhatOf( [&] { entry.GetLocalProvider( "nobody" ); } ) );
}

TEST( ExtensionEntryTest, StoppingAsksEveryProviderInIdOrderThenCallsBack ) {
    TestEntry entry;
    FakeFramework framework;
    framework.Attach( entry );
    ASSERT_EQ( 0, framework.Start( 7 ) );
    std::uint32_t ids[] = { 9, 2, 5 };
    std::size_t i = 0;
    framework.handler = [&]( CommandIn const&, CommandOut& out ) {
        out.set_code( 0 );
        out.mutable_register_provider()->set_provider_id( ids[i++] );
        return 0;
    };
    entry.RegisterProvider( Make( "nine" ) );
    entry.RegisterProvider( Make( "two", "stop" ) );
    entry.RegisterProvider( Make( "five" ) );
    g_events.clear();
    CommandIn stop;
    stop.mutable_stop_extension();
    CommandOut reply;
    ASSERT_EQ( 0, framework.Send( stop, reply ) );
    EXPECT_EQ( 0, reply.code() );
    EXPECT_TRUE( reply.has_stop_extension() );
    EXPECT_EQ(
        ( std::vector<std::string>{ "stop two", "stop five", "stop nine", "stop callback" } ),
        g_events );
    EXPECT_EQ( 7u, entry.GetExtensionId() );
}

TEST( ExtensionEntryTest, ProvidersOfOthersAreLookedUpOnceAndCalled ) {
    TestEntry entry;
    FakeFramework framework;
    framework.Attach( entry );
    ASSERT_EQ( 0, framework.Start( 7 ) );
    ProviderCaller& first = entry.GetProvider( "a", "b.c" );
    // Domain and name join with a dot, so this is the same key.
    EXPECT_EQ( &first, &entry.GetProvider( "a.b", "c" ) );
    ASSERT_EQ( 1u, framework.received.size() );
    EXPECT_EQ( "a", framework.received[0].get_provider().domain() );
    EXPECT_EQ( 50u, first.GetProviderId() );

    framework.handler = []( CommandIn const& in, CommandOut& out ) {
        EXPECT_EQ( 50u, in.call_provider().provider_id() );
        EXPECT_EQ( "type.googleapis.com/korvel.client_extensions.core.MailboxRespondIn",
                   in.call_provider().args().type_url() );
        out.set_code( 0 );
        core::MailboxRespondOut answer;
        out.mutable_call_provider()->mutable_result()->PackFrom( answer );
        return 0;
    };
    core::MailboxRespondIn request;
    request.set_message_id( "m" );
    core::MailboxRespondOut response;
    first.Call( request, response );

    // The framework's faults, as the extension's code sees them.
    struct Case {
        std::function<int( CommandIn const&, CommandOut& )> handler;
        std::string what;
    };

    Case const cases[] = {
        { []( CommandIn const&, CommandOut& ) { return 0; }, "framework did not return a code" },
        { []( CommandIn const&, CommandOut& out ) {
             out.set_code( 4 );
             out.set_message( "gone" );
             return 0;
         },
          "KCExt API error: unrecognized extension : gone" },
        { []( CommandIn const&, CommandOut& out ) {
             out.set_code( 0 );
             out.mutable_stop_extension();
             return 0;
         },
          "framework did not populate result" },
        { []( CommandIn const&, CommandOut& out ) {
             out.set_code( 0 );
             out.mutable_get_provider();
             return 0;
         },
          "framework did not return a provider id" },
        { []( CommandIn const&, CommandOut& ) { return 9; }, "KCExt API error:  code=9" },
    };
    for ( Case const& c : cases ) {
        framework.handler = c.handler;
        EXPECT_EQ( c.what, WhatOf( [&] { entry.GetProvider( "x", c.what ); } ) );
    }
}

}  // namespace

namespace {

// Lookups, registrations and calls from several threads at once share the two maps.
TEST( ExtensionEntryTest, ConcurrentLookupsRegistrationsAndCalls ) {
    TestEntry entry;
    FakeFramework framework;
    framework.Attach( entry );
    ASSERT_EQ( 0, framework.Start( 7 ) );
    std::atomic<std::uint32_t> next{ 1 };
    framework.handler = [&]( CommandIn const& in, CommandOut& out ) {
        out.set_code( 0 );
        if ( in.has_register_provider() ) {
            out.mutable_register_provider()->set_provider_id( next++ );
        } else {
            out.mutable_get_provider()->set_provider_id( 50 );
        }
        return 0;
    };
    entry.RegisterProvider( Make( "first" ) );

    std::vector<ProviderCaller*> found( 4, nullptr );
    std::vector<std::thread> threads;
    for ( int t = 0; t < 4; ++t ) {
        threads.emplace_back( [&, t] {
            found[t] = &entry.GetProvider( "core", "mailbox" );
            entry.RegisterProvider( Make( "p" + std::to_string( t ) ) );
            CommandIn command;
            command.mutable_call_provider()->set_provider_id( 1 );
            core::MailboxRespondIn args;
            args.set_payload( "x" );
            command.mutable_call_provider()->mutable_args()->PackFrom( args );
            CommandOut reply;
            EXPECT_EQ( 0, framework.Send( command, reply ) );
            EXPECT_EQ( 0, reply.code() );
        } );
    }
    for ( auto& thread : threads ) {
        thread.join();
    }
    for ( ProviderCaller* caller : found ) {
        EXPECT_EQ( found[0], caller );
    }
    EXPECT_NO_THROW( entry.GetLocalProvider( "p3" ) );
}

}  // namespace

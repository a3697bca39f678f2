// CoreServicesTest.cpp - the logger's level cache, published events and a mailbox command, each
// through a fake framework.

#include "ExtensionSdk/CoreServices.h"

#include <string>
#include <vector>

#include <google/protobuf/any.pb.h>
#include <gtest/gtest.h>

#include "ExtensionSdk/Tests/FakeFramework.h"

using namespace korvel::client_extensions;
using namespace korvel::client_extensions::core;
using api::testing::FakeFramework;

namespace {

std::int64_t g_now = 0;

std::int64_t FakeNow() {
    return g_now;
}

class TestEntry : public api::ExtensionEntry {
public:
    TestEntry() : ExtensionEntry( nullptr ) {}

    std::string const& GetDomain() const override { return m_domain; }

private:
    std::string m_domain = "acme";
};

// Starts an entry whose framework offers one provider id per lookup and records every call.
struct Fixture {
    TestEntry entry;
    FakeFramework framework;
    std::vector<api::CallProviderIn> calls;
    int callResult = 0;
    google::protobuf::Message* answer = nullptr;

    Fixture() {
        framework.Attach( entry );
        EXPECT_EQ( 0, framework.Start( 7 ) );
        framework.handler = [this]( api::CommandIn const& in, api::CommandOut& out ) {
            out.set_code( 0 );
            if ( in.has_get_provider() ) {
                out.mutable_get_provider()->set_provider_id(
                    in.get_provider().domain() == "core" && in.get_provider().name() == "mailbox"
                        ? 60
                        : 61 );
            } else if ( in.has_register_provider() ) {
                out.mutable_register_provider()->set_provider_id( 12 );
            } else if ( in.has_call_provider() ) {
                calls.push_back( in.call_provider() );
                if ( answer != nullptr ) {
                    out.mutable_call_provider()->mutable_result()->PackFrom( *answer );
                } else {
                    out.mutable_call_provider();
                }
            }
            return callResult;
        };
    }
};

TEST( CoreServicesTest, LoggerKeepsTheReportedLevelForThirtySeconds ) {
    Fixture f;
    g_now = 1000;
    Logger logger( f.entry.GetProvider( "core", "logging" ), 7, "net", &FakeNow );
    for ( int level = Critical; level <= Trace; ++level ) {
        EXPECT_TRUE( logger.IsWorthIt( static_cast<LoggingLevel>( level ) ) );
    }

    LoggingCommandOut info;
    info.mutable_emit()->set_level( Info );
    f.answer = &info;
    logger.Emit( Debug, "hello" );
    ASSERT_EQ( 1u, f.calls.size() );
    LoggingCommandIn sent;
    ASSERT_TRUE( f.calls[0].args().UnpackTo( &sent ) );
    EXPECT_EQ( Debug, sent.emit().level() );
    EXPECT_EQ( 7u, sent.emit().extension_id() );
    EXPECT_EQ( "net", sent.emit().name() );
    EXPECT_EQ( "hello", sent.emit().message() );
    EXPECT_FALSE( sent.emit().has_timestamp_ms() || sent.emit().has_thread_id() ||
                  sent.emit().has_thread_name() );
    EXPECT_EQ( Info, logger.GetLatestLevel() );

    struct Case {
        std::int64_t now;
        LoggingLevel level;
        bool worthIt;
    };

    Case const cases[] = {
        { 1000, Info, true },     { 1030, Debug, false }, { 1031, Debug, true },
        { 1030, Critical, true }, { 1030, Error, true },  { 1030, Warning, true },
        { 999, Trace, true },  // the clock went back
    };
    for ( Case const& c : cases ) {
        g_now = c.now;
        EXPECT_EQ( c.worthIt, logger.IsWorthIt( c.level ) ) << c.now << " " << c.level;
    }

    // A failing service leaves the level; a reply without a result means Critical.
    g_now = 1010;
    f.callResult = 3;
    logger.Emit( Error, "lost" );
    EXPECT_EQ( Info, logger.GetLatestLevel() );
    f.callResult = 0;
    f.answer = nullptr;
    logger.Emit( Error, "kept" );
    EXPECT_EQ( Critical, logger.GetLatestLevel() );
    EXPECT_FALSE( logger.IsWorthIt( Info ) );

    // A logger without a name sends none.
    Logger unnamed( f.entry.GetProvider( "core", "logging" ), 7, "", &FakeNow );
    unnamed.Emit( Info, "x" );
    ASSERT_TRUE( f.calls.back().args().UnpackTo( &sent ) );
    EXPECT_FALSE( sent.emit().has_name() );
}

TEST( CoreServicesTest, PublisherSendsTheEventAndReportsFailure ) {
    Fixture f;
    EventPublisher publisher( f.entry.GetProvider( "core", "events" ) );
    EventTypeExtensionAdded data;
    data.set_domain( "acme" );
    data.set_id( 7 );
    publisher.Publish( 7, kExtensionAdded, data );
    ASSERT_EQ( 1u, f.calls.size() );
    EXPECT_EQ( 61u, f.calls[0].provider_id() );
    EventsCommandIn sent;
    ASSERT_TRUE( f.calls[0].args().UnpackTo( &sent ) );
    EXPECT_EQ( 7u, sent.publish().extension_id() );
    EXPECT_EQ( 1u, sent.publish().event_type() );
    EXPECT_EQ( "type.googleapis.com/korvel.client_extensions.core.EventTypeExtensionAdded",
               sent.publish().data().type_url() );
    // The exact bytes of the publish command: fields 1 and 2, then the packed data.
    std::string const expected =
        std::string( "\xaa\x06", 2 ) + static_cast<char>( sent.publish().ByteSizeLong() ) +
        "\x08\x07\x10\x01\x1a" + static_cast<char>( sent.publish().data().ByteSizeLong() );
    EXPECT_EQ( expected, sent.SerializeAsString().substr( 0, expected.size() ) );

    f.callResult = 9;
    try {
        publisher.Publish( 7, kExtensionAdded, data );
        FAIL();
    } catch ( api::Error const& e ) {
        EXPECT_STREQ( "KCExt API error:  code=9", e.what() );
    }
}

class EchoCommand : public MailboxCommandProvider {
public:
    using MailboxCommandProvider::MailboxCommandProvider;

    std::string const& GetName() override { return m_name; }

    std::string const& GetCommandName() override { return m_command; }

    void OnMailboxMessage( MailboxMessageIn const& message, MailboxMessageOut& ) override {
        received.push_back( message.payload() );
    }

    std::vector<std::string> received;

private:
    std::string m_name = "echo provider";
    std::string m_command = "echo";
};

TEST( CoreServicesTest, MailboxCommandRegistersReceivesAndAnswers ) {
    Fixture f;
    auto* command = new EchoCommand( f.entry );
    f.entry.RegisterProvider( Owned<api::ProviderEntry*, DisposeByDeleting>( command ) );
    ASSERT_EQ( 1u, f.calls.size() );
    EXPECT_EQ( 60u, f.calls[0].provider_id() );
    MailboxCommandIn registration;
    ASSERT_TRUE( f.calls[0].args().UnpackTo( &registration ) );
    EXPECT_EQ( "acme", registration.register_().domain() );
    EXPECT_EQ( "echo", registration.register_().command_name() );
    EXPECT_EQ( 12u, registration.register_().callback().provider_id() );
    EXPECT_FALSE( registration.register_().callback().has_context() );

    // Deliveries as the framework makes them.
    auto deliver = [&]( google::protobuf::Message const& message, api::CommandOut& reply ) {
        api::CommandIn in;
        in.mutable_call_provider()->set_provider_id( 12 );
        in.mutable_call_provider()->mutable_args()->PackFrom( message );
        return f.framework.Send( in, reply );
    };
    MailboxMessageIn message;
    message.set_message_id( "m1" );
    message.set_command_name( "echo" );
    message.set_command_version( 1 );
    message.set_payload( "ping" );
    api::CommandOut reply;
    ASSERT_EQ( 0, deliver( message, reply ) );
    EXPECT_EQ( 0, reply.code() );
    EXPECT_EQ( "type.googleapis.com/korvel.client_extensions.core.MailboxMessageOut",
               reply.call_provider().result().type_url() );
    EXPECT_EQ( std::vector<std::string>{ "ping" }, command->received );

    MailboxMessageIn noVersion = message;
    noVersion.clear_command_version();
    MailboxMessageIn noId = message;
    noId.clear_message_id();

    struct Case {
        google::protobuf::Message const* message;
        std::string detail;
    };

    Case const cases[] = {
        { &noId, "message id is required" },
        { &noVersion, "command version is required" },
        { &registration, "message id is required" },  // another type in args
    };
    for ( Case const& c : cases ) {
        ASSERT_EQ( 0, deliver( *c.message, reply ) );
        EXPECT_EQ( 5, reply.code() );
        EXPECT_EQ( c.detail, reply.message() );
    }
    EXPECT_EQ( 1u, command->received.size() );

    command->SendMailboxResponse( "m1", "pong" );
    command->SendErrorResponse( "m1", "bad" );
    command->SendErrorResponse( "m1", "" );
    // Field 101 holding message id "m1" and payload "pong".
    EXPECT_EQ( std::string( "\xaa\x06\x0a\x0a\x02m1\x12\x04pong", 13 ), f.calls[1].args().value() );
    std::vector<std::string> payloads;
    for ( std::size_t i = 1; i < f.calls.size(); ++i ) {
        MailboxCommandIn respond;
        ASSERT_TRUE( f.calls[i].args().UnpackTo( &respond ) );
        EXPECT_EQ( "m1", respond.respond().message_id() );
        payloads.push_back( respond.respond().payload() );
    }
    EXPECT_EQ( ( std::vector<std::string>{ "pong", "ERROR: bad", "ERROR: " } ), payloads );
}

}  // namespace

// WireMessagesTest.cpp - the wire-message protocol: framing, identifier, dispatch and replies.

#include "Network/WireMessages.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Network/MessageEndpoint.h"
#include "Protobuf/WireMessage.pb.h"
#include "Runtime/Clock.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/StopInterface.h"
#include "TestSupport/CapturedLog.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

class NeverStopped : public StopInterface {
public:
    bool IsStopped() const override { return false; }
};

Range<std::uint8_t const*> RangeOf( Bytes const& bytes ) {
    return Range<std::uint8_t const*>( bytes.data(), bytes.data() + bytes.size() );
}

// Keeps every send as one entry.
class RecordingEndpoint : public MessageEndpoint {
public:
    void Send( Range<std::uint8_t const*> data ) override {
        sends.emplace_back( data.begin(), data.end() );
    }

    void Shutdown() override {}

    std::shared_ptr<MessageEndpoint> GetSharedEndpoint() override { return nullptr; }

    std::vector<Bytes> sends;
};

// Records what it is given as text, answers when asked and closes when told.
class RecordingHandler : public WireMessageHandler {
public:
    explicit RecordingHandler( bool close = false, bool answer = false )
        : close( close ), answer( answer ) {}

    bool Handle( Owned<WireMessage*> message,
                 WireMessageEndpoint& reply,
                 StopInterface& ) override {
        seen.push_back( message->has_debug_int() ? std::to_string( message->debug_int() )
                                                 : message->debug_string() );
        if ( answer ) {
            reply.SendMessage( *message );
        }
        return close;
    }

    bool close;
    bool answer;
    std::vector<std::string> seen;
};

// debug_int 7: its field number 901 takes a two-byte tag.
Bytes const DEBUG_INT_7 = { 0x03, 0xA8, 0x38, 0x07 };
// debug_string "abc".
Bytes const DEBUG_ABC = { 0x06, 0xA2, 0x38, 0x03, 'a', 'b', 'c' };

Bytes Concat( std::initializer_list<Bytes> parts ) {
    Bytes all;
    for ( Bytes const& part : parts ) {
        all.insert( all.end(), part.begin(), part.end() );
    }
    return all;
}

struct Connection {
    std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
    std::shared_ptr<WireMessageHandlerTable> table =
        std::make_shared<WireMessageHandlerTable>( WireMessageHandlerTable{
            { WireMessage::kDebugInt, handler }, { WireMessage::kDebugString, handler } } );
    WireMessageDemultiplexer demultiplexer{ table };
    RecordingEndpoint endpoint;

    int Receive( Bytes const& bytes ) {
        return demultiplexer.Receive( RangeOf( bytes ), endpoint, nullptr );
    }
};

TEST( WireMessageDemultiplexer, DispatchesAMessageFedOneByteAtATimeAfterItsLastByte ) {
    Connection connection;
    Bytes const bytes = Concat( { { 0xFF, 0xFB }, DEBUG_INT_7 } );
    for ( std::size_t i = 0; i < bytes.size(); ++i ) {
        EXPECT_TRUE( connection.handler->seen.empty() ) << i;
        EXPECT_EQ( 0, connection.Receive( { bytes[i] } ) );
    }
    EXPECT_EQ( std::vector<std::string>{ "7" }, connection.handler->seen );
}

TEST( WireMessageDemultiplexer, DispatchesEveryMessageOfOneDeliveryInOrderAndKeepsAPartialOne ) {
    Connection connection;
    Bytes const bytes = Concat( { { 0xFF, 0xFB }, DEBUG_ABC, DEBUG_INT_7, { 0x03, 0xA8 } } );
    EXPECT_EQ( 0, connection.Receive( bytes ) );
    EXPECT_EQ( ( std::vector<std::string>{ "abc", "7" } ), connection.handler->seen );
    EXPECT_EQ( 0, connection.Receive( { 0x38, 0x09 } ) );
    EXPECT_EQ( ( std::vector<std::string>{ "abc", "7", "9" } ), connection.handler->seen );
    EXPECT_EQ( 1, connection.Receive( {} ) );
}

TEST( WireMessageDemultiplexer, ClosesOnMalformedInput ) {
    struct Case {
        char const* name;
        Bytes bytes;
        char const* logged;
    };

    Case const cases[] = {
        { "wrong identifier",
          { 0xFF, 0xFC, 0x03 },
          "WireMessageDemultiplexer::Receive: Invalid protocol identifier bytes" },
        { "zero length",
          { 0xFF, 0xFB, 0x00 },
          "ReadMessageSize: invalid message size" },
        { "one past the limit",
          { 0xFF, 0xFB, 0x81, 0x80, 0x80, 0x08 },
          "ReadMessageSize: message size exceeeds maximum allowable" },
        { "above 31 bits",
          { 0xFF, 0xFB, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F },
          "message size failed to parse" },
        { "varint too long",
          { 0xFF, 0xFB, 0x80, 0x80, 0x80, 0x80, 0x80 },
          "ReadMessageSize: message size buffer is full" },
        { "undecodable body",
          { 0xFF, 0xFB, 0x02, 0xFF, 0xFF },
          "MessageParseError" },
    };
    for ( Case const& c : cases ) {
        CapturedLog log;
        Connection connection;
        EXPECT_EQ( 1, connection.Receive( c.bytes ) ) << c.name;
        EXPECT_TRUE( log.Contains( c.logged ) ) << c.name;
        if ( c.bytes[1] == 0xFB ) {
            EXPECT_TRUE( log.Contains( "WireMessageDemultiplexer::Receive: caught exception: " ) ) << c.name;
        }
        EXPECT_TRUE( connection.handler->seen.empty() ) << c.name;
    }
}

TEST( WireMessageParser, AcceptsTheLargestLengthAndWaitsForItsBody ) {
    WireMessageParser parser;
    Bytes const length = { 0x80, 0x80, 0x80, 0x08 };  // 16,777,216
    EXPECT_TRUE( parser.Stream( RangeOf( length ) ).empty() );
    ASSERT_TRUE( parser.IsFinishedReadingMessageSize() );
    EXPECT_EQ( WireMessageParser::MaxMessageSize(), parser.MessageSize().Get() );
    EXPECT_FALSE( parser.IsFinished() );
    EXPECT_THROW( parser.TakeWireMessage(), WireMessageParser::MessageNotReady );
}

TEST( WireMessageParser, GivesBackTheBytesAfterItsMessageAndItsMessageOnce ) {
    WireMessageParser parser;
    Bytes const bytes = Concat( { DEBUG_INT_7, { 0x42 } } );
    Range<std::uint8_t const*> const rest = parser.Stream( RangeOf( bytes ) );
    ASSERT_EQ( 1u, rest.size() );
    EXPECT_EQ( 0x42, rest[0] );
    ASSERT_TRUE( parser.IsFinished() );
    EXPECT_EQ( 7, parser.TakeWireMessage()->debug_int() );
    EXPECT_THROW( parser.TakeWireMessage(), WireMessageParser::MessageAlreadyAcquired );
}

TEST( WireMessageDemultiplexer, HandlerTableDecidesDropCloseAndFault ) {
    auto closing = std::make_shared<RecordingHandler>( true );
    auto table = std::make_shared<WireMessageHandlerTable>( WireMessageHandlerTable{
        { WireMessage::kDebugInt, closing }, { WireMessage::kDebugString, nullptr } } );
    RecordingEndpoint endpoint;

    // No handler for signed messages: dropped, the connection stays; a closing handler ends it.
    WireMessageDemultiplexer dropping( table );
    Bytes const signedThenInt =
        Concat( { { 0xFF, 0xFB, 0x02, 0x0A, 0x00 }, DEBUG_INT_7, DEBUG_INT_7 } );
    EXPECT_EQ( 1, dropping.Receive( RangeOf( signedThenInt ), endpoint, nullptr ) );
    EXPECT_EQ( std::vector<std::string>{ "7" }, closing->seen );

    WireMessageDemultiplexer faulty( table );
    Bytes const text = Concat( { { 0xFF, 0xFB }, DEBUG_ABC } );
    EXPECT_THROW( faulty.Receive( RangeOf( text ), endpoint, nullptr ),
                  WireMessageDemultiplexer::InvalidHandler );
}

TEST( WireMessageEndpoint, SendsTheIdentifierOnceBeforeTheFirstFramedMessage ) {
    Connection connection;
    connection.handler->answer = true;
    EXPECT_EQ( 0, connection.Receive( Concat( { { 0xFF, 0xFB }, DEBUG_INT_7, DEBUG_ABC } ) ) );
    EXPECT_EQ( ( std::vector<Bytes>{ { 0xFF, 0xFB }, DEBUG_INT_7, DEBUG_ABC } ),
               connection.endpoint.sends );
}

TEST( WireMessageDescriptor, RecognisesTheIdentifierAndGivesNewConnectionsTheCurrentTable ) {
    Posix::ThreadModel threadModel;
    CStandardClock clock;
    NeverStopped stop;
    WireMessageDescriptor descriptor( threadModel, clock, stop );
    EXPECT_EQ( 2u, descriptor.RequiredBytes() );
    Bytes const wire = { 0xFF, 0xFB }, tls = { 0x16, 0x03 }, shortOne = { 0xFF };
    EXPECT_TRUE( descriptor.HeaderMatches( RangeOf( wire ) ) );
    EXPECT_FALSE( descriptor.HeaderMatches( RangeOf( tls ) ) );
    EXPECT_FALSE( descriptor.HeaderMatches( RangeOf( shortOne ) ) );

    Bytes const bytes = Concat( { wire, DEBUG_INT_7 } );
    RecordingEndpoint endpoint;
    auto before = descriptor.GetStream( nullptr );
    auto first = std::make_shared<RecordingHandler>();
    descriptor.InstallHandlers( { { WireMessage::kDebugInt, first } } );
    auto second = std::make_shared<RecordingHandler>();
    auto withFirst = descriptor.GetStream( nullptr );
    descriptor.InstallHandler( WireMessage::kDebugInt, second );
    auto withSecond = descriptor.GetStream( nullptr );
    for ( auto const& stream : { before, withFirst, withSecond } ) {
        EXPECT_EQ( 0, stream->Receive( RangeOf( bytes ), endpoint, nullptr ) );
    }
    EXPECT_EQ( 1u, first->seen.size() );
    EXPECT_EQ( 1u, second->seen.size() );
}

}  // namespace

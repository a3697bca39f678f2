// LabelTest.cpp - registered names, intents, simple and full labels.

#include <vector>

#include <gtest/gtest.h>

#include "Messages/MessageLabel.h"
#include "TestSupport/AssertionMatchers.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using TypeName = RegisteredName<PortableTypeNameNamespace>;

Bytes WriteLabel( SimpleMessageLabel const& label ) {
    Bytes buffer( 8 );
    SplitRange<std::uint8_t*> out = SplitRange<std::uint8_t*>( AllAsArray( buffer ) ) << label;
    EXPECT_EQ( out.Fore().size(), 8u );
    return buffer;
}

}  // namespace

TEST( RegisteredNameTest, IntentsAndTypeNumbers ) {
    AllMessages::RunUniquenessCheck();

    struct Case {
        MessageIntent const& intent;
        char const* text;
        unsigned number;
    };

    Case const intents[] = {
        { IntendedForNothing(), "IntendedForNothing", 0 },
        { IntendedForHypothesisTesting(), "IntendedForHypothesisTesting", 1 },
        { IntendedForHypothesisReporting(), "IntendedForHypothesisReporting", 2 },
        { IntendedForClientControl(), "IntendedForClientControl", 3 },
        { IntendedForRingSystemMonitoring(), "IntendedForRingSystemMonitoring", 4 },
        { IntendedForRingSystemMaintenance(), "IntendedForRingSystemMaintenance", 5 },
        { IntendedForVerificationFromServer(), "IntendedForVerificationFromServer", 6 },
    };
    for ( Case const& c : intents ) {
        SCOPED_TRACE( c.text );
        EXPECT_STREQ( c.intent.Name(), c.text );
        EXPECT_EQ( c.intent.Number(), c.number );
    }
    NameRegistry const& types = TypeName::Registry();

    struct Type {
        char const* text;
        unsigned number;
    };

    Type const fixed[] = {
        { "QueryMessage", 0x1B0000 },
        { "AddNetConfigMessage", 0x90000 },
        { "AuthenticatedBlock", 0x12D0000 },
        { "std::pair< LabeledBlock, AuthenticatedBlock >", 0x12E0000 },
        { "ActionMessageSigned", 0xEB0000 },
        { "std::pair< NodeAddress, Message<Prevalence> >", 0x30000 },
        // Hashed names are found by their text through the hash.
        { "LastReportMessage", HashOfRegisteredName( "LastReportMessage" ) },
        { "Protobuf314Message", HashOfRegisteredName( "Protobuf314Message" ) },
    };
    for ( Type const& t : fixed ) {
        SCOPED_TRACE( t.text );
        ASSERT_NE( types.Lookup( t.text ), nullptr );
        EXPECT_EQ( types.Lookup( t.text )->Number(), t.number );
        EXPECT_EQ( types.Lookup( t.number ), types.Lookup( t.text ) );
    }
    EXPECT_EQ( types.Lookup( "NoSuchMessage" ), nullptr );
    // FNV-1a of the empty text is the offset basis.
    EXPECT_EQ( HashOfRegisteredName( "" ), 0x811C9DC5u );
    EXPECT_EQ( HashOfRegisteredName( "a" ), 0xE40C292Cu );
}

TEST( RegisteredNameTest, DuplicatesFailAndDestroyedNamesAreGone ) {
    NameRegistry& types = TypeName::Registry();
    AllMessages::RunUniquenessCheck();
    EXPECT_ASSERTION_FAILURE(
        TypeName( types, "SomethingElse", 0x1B0000 ),
        "numberPosition == numberMap.end() || numberPosition->first != number" );
    EXPECT_ASSERTION_FAILURE( TypeName( types, "QueryMessage", 0x7770000 ),
                              "namePosition == nameMap.end() || namePosition->first != name" );
    EXPECT_ASSERTION_FAILURE(
        TypeName( types, "LastReportMessage" ),
        "numberPosition == numberMap.end() || numberPosition->first != number" );
    {
        TypeName temporary( types, "TemporaryTestName", 0x7770000 );
        EXPECT_EQ( types.Lookup( "TemporaryTestName" ), &temporary );
    }
    EXPECT_EQ( types.Lookup( "TemporaryTestName" ), nullptr );
    EXPECT_EQ( types.Lookup( 0x7770000u ), nullptr );
    EXPECT_NE( types.Lookup( "QueryMessage" ), nullptr );
}

TEST( SimpleMessageLabelTest, WritesEightOctetsAndReadsBothForms ) {
    SimpleMessageLabel const label( 1, NameOf<QueryMessage>(), IntendedForClientControl() );
    EXPECT_EQ( WriteLabel( label ), ( Bytes{ 0, 0, 0, 1, 0x00, 0x1B, 0x00, 0x03 } ) );

    struct Case {
        char const* name;
        Bytes bytes;
        unsigned short version;
        std::uint32_t code;
        std::size_t consumed;
    };

    Case const cases[] = {
        { "8-octet", { 0, 0, 0, 1, 0x00, 0x1B, 0x00, 0x03 }, 1, 0x1B0003, 8 },
        { "6-octet", { 0, 1, 0x00, 0x1B, 0x00, 0x02, 0xEE, 0xEE }, 1, 0x1B0002, 6 },
        { "version 0", { 0, 0, 0, 0, 0, 0, 0, 9 }, 0, 9, 8 },
    };
    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.name );
        SimpleMessageLabel read;
        SplitRange<std::uint8_t const*> in =
            SplitRange<std::uint8_t const*>( AllAsArray( c.bytes ) ) >> read;
        EXPECT_EQ( read.Version(), c.version );
        EXPECT_EQ( read.Code(), c.code );
        EXPECT_EQ( in.Fore().size(), c.consumed );
    }
    SimpleMessageLabel untouched( 7, 7 );
    Bytes shortLabel = { 0, 0, 0, 1, 0 };
    EXPECT_ASSERTION_FAILURE(
        SplitRange<std::uint8_t const*>( AllAsArray( shortLabel ) ) >> untouched,
        "Narrow<unsigned>( buffer.Aft().size() ) >= octetsLeft" );
    EXPECT_EQ( untouched, SimpleMessageLabel( 7, 7 ) );
}

TEST( MessageLabelTest, CarriesFourAddressesButComparesByLabelOnly ) {
    SocketAddress const a = Posix::MakeIP4SocketAddress( 10, 0, 0, 1, 17472 );
    SocketAddress const n = Posix::MakeIP4SocketAddress( 10, 0, 0, 2, 0 );
    MessageLabel const label(
        SimpleMessageLabel( 1, NameOf<QueryMessage>(), IntendedForHypothesisTesting() ),
        ClientAddress( a, n ), ClientAddress() );
    Bytes buffer( 64 );
    SplitRange<std::uint8_t*> out = SplitRange<std::uint8_t*>( AllAsArray( buffer ) ) << label;
    buffer.resize( out.Fore().size() );
    Bytes const expected = { 0, 0, 0, 1, 0x00, 0x1B, 0x00, 0x01,         // label
                             0, 2, 0, 2, 0x40, 0x44, 1,    0,    0, 10,  // from address
                             0, 2, 0, 2, 0,    0,    2,    0,    0, 10,  // from NAT
                             0, 0, 0, 0 };                               // to, unset
    EXPECT_EQ( buffer, expected );

    MessageLabel read;
    SplitRange<std::uint8_t const*>( AllAsArray( buffer ) ) >> read;
    EXPECT_EQ( read.from, ClientAddress( a, n ) );
    EXPECT_EQ( read.to, ClientAddress() );
    MessageLabel const bare( label.label );
    EXPECT_EQ( read, bare );
    EXPECT_FALSE( read < bare || bare < read );
}

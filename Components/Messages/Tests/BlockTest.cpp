// BlockTest.cpp - labelled and authenticated blocks, carried protocol-buffer messages and the
// labelled message with its length.

#include <memory>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Messages/LabeledBlock.h"
#include "TestSupport/AssertionMatchers.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A message without a body, under a name of its own.
struct EmptyTestMessage {};

}  // namespace

template <>
struct RegisteredNameTraits<PortableTypeNameNamespace, EmptyTestMessage> {
    static constexpr char const* text = "EmptyTestMessage";
    static constexpr unsigned number = 0;
    static constexpr bool hashed = true;
};

template <>
struct FieldOperator<HypothesisProtocol_1, EmptyTestMessage> {
    static SplitRange<std::uint8_t*> Write( SplitRange<std::uint8_t*> buffer,
                                            HypothesisProtocol_1 const&,
                                            EmptyTestMessage const& ) {
        return buffer;
    }
};

namespace {

using BlockCodec = FieldOperator<HypothesisProtocol_1, LabeledBlock>;
using AuthenticatedCodec = FieldOperator<HypothesisProtocol_1, AuthenticatedBlock>;
using ProtobufCodec = FieldOperator<HypothesisProtocol_1, Protobuf314Message>;

// A labelled block of exactly size octets, prefix included.
Bytes BlockOfSize( std::size_t size ) {
    Bytes bytes( size, 0xAB );
    std::uint32_t const length = std::uint32_t( size - 4 );
    bytes[0] = std::uint8_t( length >> 24 );
    bytes[1] = std::uint8_t( length >> 16 );
    bytes[2] = std::uint8_t( length >> 8 );
    bytes[3] = std::uint8_t( length );
    return bytes;
}

Bytes Concatenate( Bytes a, Bytes const& b ) {
    a.insert( a.end(), b.begin(), b.end() );
    return a;
}

}  // namespace

TEST( LabeledBlockTest, SizeLimitsAndLengthCheck ) {
    auto block = std::make_unique<LabeledBlock>();
    Bytes const largest = BlockOfSize( 65530 );
    block->SetOctetsWithLength( AllAsArray( largest ) );
    EXPECT_EQ( block->Data().size(), 65530u );
    EXPECT_EQ( block->LengthSize(), 4u );
    EXPECT_THROW( block->SetOctetsWithLength( AllAsArray( BlockOfSize( 65531 ) ) ),
                  OutputRangeTooSmall );
    Bytes wrongLength = BlockOfSize( 10 );
    wrongLength[3] = 7;
    EXPECT_ASSERTION_FAILURE(
        block->SetOctetsWithLength( AllAsArray( wrongLength ) ),
        "Exact< ConstOctetRange::size_type > ( contentLength ) == buffer.Aft().size()" );
    EXPECT_EQ( block->Data().size(), 65530u );  // unchanged by the failures
    block->SetOctetsWithLength( EmptyOctetRange() );
    EXPECT_TRUE( block->Data().empty() );
    EXPECT_EQ( block->LengthSize(), 0u );
}

TEST( LabeledBlockTest, ReadingPastTheInputLeavesTheTargetUnchanged ) {
    auto block = std::make_unique<LabeledBlock>( AllAsArray( BlockOfSize( 6 ) ) );
    Bytes const truncated = { 0, 0, 0, 5, 1, 2, 3 };
    EXPECT_THROW( BlockCodec::Read( AllAsArray( truncated ), HypothesisProtocol_1(), *block ),
                  InputRangeTooSmall );
    EXPECT_EQ( Bytes( block->Data().begin(), block->Data().end() ), BlockOfSize( 6 ) );

    Bytes const input = Concatenate( BlockOfSize( 7 ), { 0xEE } );
    SplitRange<std::uint8_t const*> rest =
        BlockCodec::Read( AllAsArray( input ), HypothesisProtocol_1(), *block );
    EXPECT_EQ( rest.Aft().size(), 1u );
    EXPECT_EQ( block->Data().size(), 7u );
}

TEST( AuthenticatedBlockTest, TokensInPlaceOnTheHeapAndOnTheWire ) {
    auto block = std::make_unique<AuthenticatedBlock>();
    Bytes const fits( 1024, 1 ), spills( 1025, 2 );
    block->SetToken( AllAsArray( fits ) );
    EXPECT_FALSE( block->TokenIsOnHeap() );
    EXPECT_EQ( block->Token().size(), 1024u );
    block->SetToken( AllAsArray( spills ) );
    EXPECT_TRUE( block->TokenIsOnHeap() );
    EXPECT_EQ( Bytes( block->Token().begin(), block->Token().end() ), spills );

    auto copy = std::make_unique<AuthenticatedBlock>( *block );
    EXPECT_TRUE( copy->TokenIsOnHeap() );
    EXPECT_NE( copy->Token().begin(), block->Token().begin() );

    block->SetToken( EmptyOctetRange() );
    block->Block().SetOctetsWithLength( AllAsArray( BlockOfSize( 5 ) ) );
    Bytes buffer( 32 );
    SplitRange<std::uint8_t*> out =
        AuthenticatedCodec::Write( AllAsArray( buffer ), HypothesisProtocol_1(), *block );
    buffer.resize( out.Fore().size() );
    EXPECT_EQ( buffer, Concatenate( BlockOfSize( 5 ), { 0, 0, 0, 0 } ) );

    Bytes const signedInput = Concatenate( BlockOfSize( 6 ), { 0, 0, 0, 2, 0xCA, 0xFE } );
    AuthenticatedCodec::Read( AllAsArray( signedInput ), HypothesisProtocol_1(), *copy );
    EXPECT_EQ( copy->Block().Data().size(), 6u );
    EXPECT_EQ( Bytes( copy->Token().begin(), copy->Token().end() ), ( Bytes{ 0xCA, 0xFE } ) );

    // A token running past the input throws and leaves the block as it was.
    Bytes const shortToken = Concatenate( BlockOfSize( 9 ), { 0, 0, 0, 3, 0xCA } );
    EXPECT_THROW(
        AuthenticatedCodec::Read( AllAsArray( shortToken ), HypothesisProtocol_1(), *copy ),
        InputRangeTooSmall );
    EXPECT_EQ( copy->Block().Data().size(), 6u );
}

TEST( ProtobufMessageTest, RoundTripAndBoundChecks ) {
    Protobuf314Message message{ "pb" };
    Bytes buffer( 6 );
    ProtobufCodec::Write( AllAsArray( buffer ), HypothesisProtocol_1(), message );
    EXPECT_EQ( buffer, ( Bytes{ 0, 0, 0, 2, 'p', 'b' } ) );
    Bytes small( 5 );
    EXPECT_ASSERTION_FAILURE(
        ProtobufCodec::Write( AllAsArray( small ), HypothesisProtocol_1(), message ),
        "data.data.size() <= buffer.Aft().size()" );
    Protobuf314Message read;
    Bytes const truncated = { 0, 0, 0, 3, 'p', 'b' };
    EXPECT_ASSERTION_FAILURE(
        ProtobufCodec::Read( AllAsArray( truncated ), HypothesisProtocol_1(), read ),
        "remainder.Aft().size() >= size" );
    ProtobufCodec::Read( AllAsArray( std::as_const( buffer ) ), HypothesisProtocol_1(), read );
    EXPECT_EQ( read.data, "pb" );
}

TEST( LabeledMessageTest, BackFillsTheLengthAfterTheBody ) {
    Bytes buffer( 64 );
    SplitRange<std::uint8_t*> out =
        WriteLabeledMessageWithLength( AllAsArray( buffer ), HypothesisProtocol_1(),
                                       IntendedForClientControl(), EmptyTestMessage() );
    buffer.resize( out.Fore().size() );
    unsigned const code = HashOfRegisteredName( "EmptyTestMessage" ) ^ 3;
    EXPECT_EQ( buffer, ( Bytes{ 0, 0, 0, 8, 0, 0, 0, 1, std::uint8_t( code >> 24 ),
                                std::uint8_t( code >> 16 ), std::uint8_t( code >> 8 ),
                                std::uint8_t( code ) } ) );

    Bytes withBody( 64 );
    out = WriteLabeledMessageWithLength( AllAsArray( withBody ), HypothesisProtocol_1(),
                                         IntendedForNothing(), Protobuf314Message{ "xyz" } );
    withBody.resize( out.Fore().size() );
    EXPECT_EQ( withBody.size(), 4u + 8u + 7u );
    EXPECT_EQ( withBody[3], 15 );
    LabeledBlock block( AllAsArray( withBody ) );  // the length agrees with the size
    EXPECT_EQ( block.Data().size(), withBody.size() );
    Bytes tooSmall( 3 );
    EXPECT_ASSERTION_FAILURE(
        WriteLabeledMessageWithLength( AllAsArray( tooSmall ), HypothesisProtocol_1(),
                                       IntendedForNothing(), EmptyTestMessage() ),
        "Narrow<unsigned>( buffer.Aft().size() ) >= octetsLeft" );
}

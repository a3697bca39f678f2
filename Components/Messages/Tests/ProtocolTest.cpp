// ProtocolTest.cpp - the peer protocol's primitive field codecs, byte for byte.

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Messages/HypothesisProtocol.h"
#include "Messages/PortableTypeNames.h"
#include "Messages/TimeCodecs.h"
#include "Messages/UploadDiagnosticsMessage.h"
#include "TestSupport/AssertionMatchers.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

template <typename T>
Bytes Write( T const& value, std::size_t room = 64 ) {
    Bytes buffer( room );
    SplitRange<std::uint8_t*> out = FieldOperator<HypothesisProtocol_1, T>::Write(
        AllAsArray( buffer ), HypothesisProtocol_1(), value );
    buffer.resize( out.Fore().size() );
    return buffer;
}

template <typename T>
T Read( Bytes const& bytes, std::size_t* consumed = nullptr ) {
    T value{};
    SplitRange<std::uint8_t const*> in = FieldOperator<HypothesisProtocol_1, T>::Read(
        AllAsArray( bytes ), HypothesisProtocol_1(), value );
    if ( consumed ) {
        *consumed = in.Fore().size();
    }
    return value;
}

using OctetCodec = FieldOperator<BigEndian, std::uint16_t>;

char const* const kBitCheck =
    "bitsInType <= protocol.NumberOfBits() || data >> protocol.NumberOfBits() == 0";
char const* const kRoomCheck = "Narrow<unsigned>( buffer.Aft().size() ) >= octetsLeft";

}  // namespace

TEST( ProtocolTest, IntegersOfEveryWidthTravelAsFourOctets ) {
    EXPECT_EQ( Write<std::uint8_t>( 7 ), ( Bytes{ 0, 0, 0, 7 } ) );
    EXPECT_EQ( Write<std::uint16_t>( 0x1234 ), ( Bytes{ 0, 0, 0x12, 0x34 } ) );
    EXPECT_EQ( Write<std::uint64_t>( 0xFFFFFFFF ), ( Bytes{ 0xFF, 0xFF, 0xFF, 0xFF } ) );
    EXPECT_EQ( Read<unsigned>( { 0x01, 0x02, 0x03, 0x04 } ), 0x01020304u );
    EXPECT_ASSERTION_FAILURE( Write<std::uint64_t>( 0x100000000ull ), kBitCheck );
    EXPECT_ASSERTION_FAILURE( Write<unsigned>( 1, 3 ), kRoomCheck );
    EXPECT_ASSERTION_FAILURE( Read<unsigned>( { 0, 0, 1 } ), kRoomCheck );
    // A 12-bit field read into 16 bits refuses a value of 13 bits.
    std::uint16_t narrow = 0;
    Bytes const wide = { 0x10, 0x00 };
    EXPECT_ASSERTION_FAILURE(
        OctetCodec::Read( AllAsArray( std::as_const( wide ) ), BigEndian( 12 ), narrow ),
        "bitsInType <= protocol.NumberOfBits() || read >> protocol.NumberOfBits() == 0" );
}

TEST( ProtocolTest, BoolsDoublesAndTimes ) {
    EXPECT_TRUE( Read<bool>( { 0, 0, 0, 2 } ) );
    EXPECT_FALSE( Read<bool>( { 0, 0, 0, 0 } ) );
    EXPECT_EQ( Write<bool>( true ), ( Bytes{ 0, 0, 0, 1 } ) );
    EXPECT_EQ( Write<TimeDifference>( TimeDifference( 0.5 ) ),
               ( Bytes{ 0x3F, 0xE0, 0, 0, 0, 0, 0, 0 } ) );
    // The in-memory epoch 2001-01-01 travels as 978,307,200 seconds since 1970.
    Bytes epoch = Write<AbsoluteTime>( AbsoluteTimeEpoch() );
    double seconds = 0;
    FieldOperator<IEC559DoubleFormat, double>::Read( AllAsArray( std::as_const( epoch ) ),
                                                     IEC559DoubleFormat(), seconds );
    EXPECT_EQ( seconds, 978307200.0 );
    EXPECT_EQ( Read<AbsoluteTime>( epoch ), AbsoluteTimeEpoch() );
    EXPECT_TRUE( std::isnan( Read<double>( Write<double>( std::nan( "" ) ) ) ) );
    EXPECT_EQ( Write<double>( std::nan( "" ) ), ( Bytes{ 0x7F, 0xF0, 0, 0, 0, 0, 0, 1 } ) );
}

TEST( ProtocolTest, StringsAndOctetRanges ) {
    EXPECT_EQ( Write<std::string>( "ab" ), ( Bytes{ 0, 0, 0, 2, 'a', 'b' } ) );
    std::size_t consumed = 0;
    EXPECT_EQ( Read<std::string>( { 0, 0, 0, 2, 'a', 'b', 'x' }, &consumed ), "ab" );
    EXPECT_EQ( consumed, 6u );
    EXPECT_THROW( Read<std::string>( { 0, 0, 0, 3, 'a', 'b' } ), InputRangeTooSmall );
    EXPECT_THROW( Write<std::string>( "abc", 6 ), OutputRangeTooSmall );
    EXPECT_EQ( Write<Text<UTF8>>( MakeUTF8Text( "hi" ) ), ( Bytes{ 0, 0, 0, 2, 'h', 'i' } ) );

    Bytes const input = { 0, 0, 0, 1, 9, 8 };
    Range<std::uint8_t const*> view;
    SplitRange<std::uint8_t const*> rest = ReadOctetRangeWithLength( AllAsArray( input ), view );
    EXPECT_EQ( view.begin(), input.data() + 4 );  // a view, not a copy
    EXPECT_EQ( rest.Aft().size(), 1u );
}

TEST( ProtocolTest, VectorCountsAreBoundedAndCheckedBeforeAllocation ) {
    EXPECT_EQ( Write<std::vector<std::uint8_t>>( { 1, 2 } ), ( Bytes{ 0, 0, 0, 2, 1, 2 } ) );
    EXPECT_EQ( Write<std::vector<unsigned>>( { 5 } ), ( Bytes{ 0, 0, 0, 1, 0, 0, 0, 5 } ) );
    EXPECT_EQ( Read<std::vector<unsigned>>( { 0, 0, 0, 1, 0, 0, 0, 5 } ),
               std::vector<unsigned>{ 5 } );
    EXPECT_ASSERTION_FAILURE( Read<std::vector<unsigned>>( { 0, 0, 0xFF, 0xFA } ),
                              "cnt < MAX_DATAGRAM_ON_STREAM_SIZE" );
    // A count that the remaining octets cannot hold fails before anything is reserved.
    EXPECT_THROW( Read<std::vector<unsigned>>( { 0, 0, 0xFF, 0xF9, 0, 0, 0, 1 } ),
                  InputRangeTooSmall );
    EXPECT_THROW( Read<std::vector<std::string>>( { 0, 0, 0x10, 0, 0 } ), InputRangeTooSmall );
}

TEST( ProtocolTest, UploadDiagnosticsPairAndVersions ) {
    using Pair = std::pair<UploadDiagnosticsMessageClear, UploadDiagnosticsMessageSigned>;
    Pair const pair{ { 9 }, { 1, 2 } };
    Bytes const bytes = Write( pair );
    EXPECT_EQ( bytes, ( Bytes{ 0, 0, 0, 9, 0, 0, 0, 1, 0, 0, 0, 2 } ) );
    EXPECT_EQ( Read<Pair>( bytes ), pair );
    EXPECT_ASSERTION_FAILURE( Read<Pair>( Bytes( bytes.begin(), bytes.end() - 1 ) ), kRoomCheck );
    EXPECT_EQ( TheClientVersion(), 0x01000314u );
    EXPECT_EQ( TheMinClientVersion(), 0x01000314u );
    EXPECT_EQ( NameOf<Pair>().Number(), 0x110000u );
}

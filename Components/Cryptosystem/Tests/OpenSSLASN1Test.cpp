// OpenSSLASN1Test.cpp - ASN.1 strings, integers, times, DER encoding and memory BIOs.

#include "Cryptosystem/OpenSSL/OpenSSLASN1.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include "Cryptosystem/OpenSSL/OpenSSLBIO.h"
#include "Cryptosystem/OpenSSL/OpenSSLSerialization.h"
#include "Foundation/Hex.h"
#include "Foundation/NumericConversion.h"
#include "Foundation/OctetRangeSource.h"
#include "Foundation/StringSink.h"

namespace {

std::vector<std::uint8_t> Bytes( std::string const& hex ) {
    return HexDecode( hex );
}

std::string Hex( ASN1_STRING const* string ) {
    return HexEncode( ASN1StringAsRange( string ) );
}

OwnedASN1Time ParseTime( char const* text ) {
    OwnedASN1Time time( ASN1_TIME_new() );
    EXPECT_EQ( 1, ASN1_TIME_set_string( time.Get(), text ) ) << text;
    return time;
}

TEST( OpenSSLASN1Test, TimesConvertByCalendar ) {
    struct {
        char const* text;
        double seconds;
    } const cases[] = {
        { "010101000000Z", 0 },
        { "20380119031408Z", 1169176448 },  // one second past the range of a 32-bit time_t
        { "19700101000000Z", -978307200 },
        { "99991231235959Z", 253402300799.0 - 978307200 },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.text );
        EXPECT_EQ( c.seconds, ASN1TimeToAbsoluteTime( ParseTime( c.text ).Get() ).Seconds() );
        OwnedASN1Time back = AbsoluteTimeToASN1Time( AbsoluteTime( c.seconds ) );
        EXPECT_EQ( 0, ASN1_TIME_compare( back.Get(), ParseTime( c.text ).Get() ) );
    }
    EXPECT_EQ( 0, ASN1TimeToAbsoluteTime( nullptr ).Seconds() );
}

TEST( OpenSSLASN1Test, IntegersParseIntoUnsignedOrThrow ) {
    EXPECT_EQ( 4294967295u, ParseASN1Integer( NewASN1Integer( 4294967295u ).Get() ) );
    EXPECT_EQ( 0u, ParseASN1Integer( NewASN1Integer( 0u ).Get() ) );

    OwnedASN1Integer big( ASN1_INTEGER_new() );
    ASSERT_EQ( 1, ASN1_INTEGER_set_int64( big.Get(), 4294967296 ) );
    using HugePositive = ConversionLostHugePositive<unsigned, long>;
    using Negative = ConversionLostNegative<unsigned, long>;
    EXPECT_THROW( ParseASN1Integer( big.Get() ), HugePositive );
    ASSERT_EQ( 1, ASN1_INTEGER_set_int64( big.Get(), -1 ) );
    EXPECT_THROW( ParseASN1Integer( big.Get() ), Negative );

    OwnedBignum number = ASN1IntegerToBigNumber( NewASN1Integer( 0x01020304u ).Get() );
    EXPECT_EQ( 0x01020304u, BN_get_word( number.Get() ) );
    EXPECT_EQ( nullptr, ASN1IntegerToBigNumber( nullptr ).Get() );

    OwnedBignum random = GenerateRandomBignum( 20 );
    EXPECT_FALSE( BN_is_negative( random.Get() ) );
    EXPECT_LE( BN_num_bytes( random.Get() ), 20 );

    OwnedASN1Enumerated enumerated = NewASN1Enumerated( 5 );
    EXPECT_EQ( 5, ASN1_ENUMERATED_get( enumerated.Get() ) );
}

TEST( OpenSSLASN1Test, StringsAndTheirDER ) {
    EXPECT_TRUE( ASN1StringAsRange( nullptr ).empty() );
    EXPECT_TRUE( ASN1StringAsRange( NewASN1OctetString().Get() ).empty() );
    EXPECT_EQ( "hello", ASN1StringToString( StringToASN1StringUTF8( "hello" ).Get() ) );
    EXPECT_EQ( V_ASN1_UTF8STRING, ASN1_STRING_type( StringToASN1StringUTF8( "x" ).Get() ) );
    EXPECT_EQ( V_ASN1_IA5STRING, ASN1_STRING_type( NewASN1_IA5String().Get() ) );

    // Bits 0, 5 and 6: one unused bit, content 0x86.
    std::vector<std::uint8_t> der = Bytes( "03020186" );
    OwnedASN1String bits = DecodeASN1BitString( AllAsArray( std::as_const( der ) ) );
    EXPECT_EQ( 1, ASN1_BIT_STRING_get_bit( bits.Get(), 0 ) );
    EXPECT_EQ( 0, ASN1_BIT_STRING_get_bit( bits.Get(), 7 ) );
    EXPECT_EQ( "03020186", Hex( EncodeASN1String( bits.Get() ).Get() ) );
    EXPECT_EQ( "0c026869", Hex( EncodeASN1String( StringToASN1StringUTF8( "hi" ).Get() ).Get() ) );

    std::vector<std::uint8_t> notBits = Bytes( "04020186" );
    try {
        DecodeASN1BitString( AllAsArray( std::as_const( notBits ) ) );
        ADD_FAILURE() << "decoded an octet string as bits";
    } catch ( OpenSSLError const& error ) {
        EXPECT_EQ( 0u, std::string( error.what() ).find( "Failed to decode into type 1024" ) );
    }

    // The basic constraints of a CA with path length 0.
    Owned<BASIC_CONSTRAINTS*, DisposeByBASIC_CONSTRAINTS_free> constraints(
        BASIC_CONSTRAINTS_new() );
    constraints->ca = 0xFF;
    constraints->pathlen = NewASN1Integer( 0u ).Release();
    EXPECT_EQ( "30060101ff020100",
               HexEncode( AsOctets( OpenSSLSerialization::ASN1EncodeToString(
                                        constraints.Get(), i2d_BASIC_CONSTRAINTS )
                                        ->GetString() ) ) );
}

TEST( OpenSSLASN1Test, EncodingReportsTheEncodersFailures ) {
    struct {
        int length;
        int written;
        char const* text;
    } const cases[] = {
        { -1, 0, "Failed to calculate length: returned -1" },
        { 3, 0, "Failed to encode: returned 0" },
    };

    for ( auto const& c : cases ) {
        auto encode = [&]( int*, unsigned char** out ) {
            return out == nullptr ? c.length : c.written;
        };
        int dummy = 0;
        try {
            OpenSSLSerialization::ASN1Encode( &dummy, encode );
            ADD_FAILURE() << c.text;
        } catch ( OpenSSLError const& error ) {
            EXPECT_EQ( 0u, std::string( error.what() ).find( c.text ) ) << error.what();
        }
    }
    int dummy = 0;
    auto empty = []( int*, unsigned char** ) { return 0; };
    EXPECT_TRUE( OpenSSLSerialization::ASN1EncodeToString( &dummy, empty )->GetString().empty() );
}

TEST( OpenSSLASN1Test, BIOsCopyFromSourcesAndIntoSinks ) {
    std::string text( 20000, 'k' );
    text[19999] = 'z';
    OctetRangeSource source( AsOctets( text ) );
    OwnedBIO bio = NewBIO( BIO_s_mem() );
    EXPECT_EQ( 20000u, WriteToBIO( source, bio.Get() ) );
    EXPECT_EQ( 0u, WriteToBIO( source, bio.Get() ) );  // already at its end
    StringSink sink;
    EXPECT_EQ( 20000u, WriteBIO( bio.Get(), sink ) );
    EXPECT_EQ( text, sink.GetString() );

    OwnedBIO reader = NewBIORef( AsOctets( text ) );
    StringSink again;
    EXPECT_EQ( 20000u, WriteBIO( reader.Get(), again ) );
    EXPECT_EQ( text, again.GetString() );
    StringSink none;
    EXPECT_EQ( 0u, WriteBIO( NewBIORef( EmptyOctetRange() ).Get(), none ) );
}

}  // namespace

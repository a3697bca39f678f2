// ASN1ValuesTest.cpp - bit strings, basic constraints and certificate extensions as exact DER
// bytes and texts.

#include <openssl/objects.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Cryptosystem/OpenSSL/OpenSSLASN1.h"
#include "Cryptosystem/OpenSSL/OpenSSLASN1BasicConstraints.h"
#include "Cryptosystem/OpenSSL/OpenSSLASN1BitString.h"
#include "Cryptosystem/OpenSSL/OpenSSLCertificateExtension.h"
#include "Cryptosystem/OpenSSL/OpenSSLError.h"
#include "Foundation/NumericConversion.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Range<std::uint8_t const*> AsRange( Bytes const& bytes ) {
    return Range<std::uint8_t const*>( bytes.data(), bytes.data() + bytes.size() );
}

Bytes AsBytes( std::string const& text ) {
    return Bytes( text.begin(), text.end() );
}

Bytes AsBytes( Range<std::uint8_t const*> range ) {
    return Bytes( range.begin(), range.end() );
}

// A DER element with a short-form length.
Bytes Tlv( std::uint8_t tag, Bytes const& content ) {
    Bytes out{ tag, static_cast<std::uint8_t>( content.size() ) };
    out.insert( out.end(), content.begin(), content.end() );
    return out;
}

Bytes Tlv( std::uint8_t tag, std::string const& content ) {
    return Tlv( tag, AsBytes( content ) );
}

Bytes Concat( std::vector<Bytes> const& parts ) {
    Bytes out;
    for ( Bytes const& part : parts ) {
        out.insert( out.end(), part.begin(), part.end() );
    }
    return out;
}

TEST( ASN1BitStringTest, EncodesNamedBitsAndDecodesThemBack ) {
    OpenSSLASN1BitString bits;
    EXPECT_EQ( Bytes( { 0x03, 0x01, 0x00 } ), AsBytes( bits.Encode()->GetString() ) );
    for ( unsigned bit : { 0u, 5u, 6u } ) {
        bits.SetBit( bit, true );
    }
    Bytes der = AsBytes( bits.Encode()->GetString() );
    EXPECT_EQ( Bytes( { 0x03, 0x02, 0x01, 0x86 } ), der );

    OpenSSLASN1BitString decoded( AsRange( der ) );

    struct {
        unsigned bit;
        bool set;
    } const cases[] = { { 0, true },  { 5, true },  { 6, true },
                        { 1, false }, { 7, false }, { 100, false } };  // beyond the end

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.bit );
        EXPECT_EQ( c.set, decoded.IsBitSet( c.bit ) );
    }

    // Clearing the last set bits drops the trailing byte again.
    bits.SetBit( 6, false );
    bits.SetBit( 5, false );
    EXPECT_EQ( Bytes( { 0x03, 0x02, 0x07, 0x80 } ), AsBytes( bits.Encode()->GetString() ) );
    bits.SetBit( 9, true );
    EXPECT_EQ( Bytes( { 0x03, 0x03, 0x06, 0x80, 0x40 } ), AsBytes( bits.Encode()->GetString() ) );
}

TEST( ASN1BitStringTest, RefusesWhatIsNotABitStringAndBitNumbersBeyondInt ) {
    Bytes const octetString{ 0x04, 0x01, 0x00 };
    EXPECT_THROW( OpenSSLASN1BitString( AsRange( octetString ) ), OpenSSLError );
    Bytes const truncated{ 0x03, 0x05, 0x00 };
    EXPECT_THROW( OpenSSLASN1BitString( AsRange( truncated ) ), OpenSSLError );

    OpenSSLASN1BitString bits;
    unsigned const tooBig = 2147483648u;
    using TooBig = ConversionLostHugePositive<int, unsigned>;
    EXPECT_THROW( bits.IsBitSet( tooBig ), TooBig );
    EXPECT_THROW( bits.SetBit( tooBig, true ), TooBig );
}

TEST( ASN1BasicConstraintsTest, EncodesDecodesAndChangesPathLength ) {
    OpenSSLASN1BasicConstraints constraints;
    EXPECT_FALSE( constraints.IsCA() );
    EXPECT_FALSE( constraints.GetPathLength().Exists() );
    EXPECT_EQ( Bytes( { 0x30, 0x00 } ), AsBytes( constraints.Encode()->GetString() ) );

    constraints.SetIsCA( true );
    constraints.SetPathLength( 0u );
    Bytes der = AsBytes( constraints.Encode()->GetString() );
    EXPECT_EQ( Bytes( { 0x30, 0x06, 0x01, 0x01, 0xFF, 0x02, 0x01, 0x00 } ), der );

    OpenSSLASN1BasicConstraints decoded( AsRange( der ) );
    EXPECT_TRUE( decoded.IsCA() );
    ASSERT_TRUE( decoded.GetPathLength().Exists() );
    EXPECT_EQ( 0u, decoded.GetPathLength().Get() );

    decoded.SetPathLength( 300u );
    EXPECT_EQ( 300u, decoded.GetPathLength().Get() );
    decoded.SetPathLength( Potential<unsigned>() );
    EXPECT_FALSE( decoded.GetPathLength().Exists() );
    EXPECT_EQ( Bytes( { 0x30, 0x03, 0x01, 0x01, 0xFF } ),
               AsBytes( decoded.Encode()->GetString() ) );

    Bytes const caOnly{ 0x30, 0x03, 0x01, 0x01, 0xFF };
    EXPECT_FALSE( OpenSSLASN1BasicConstraints( AsRange( caOnly ) ).GetPathLength().Exists() );
}

TEST( ASN1BasicConstraintsTest, RefusesBadInputAndNegativePathLength ) {
    Bytes const notASequence{ 0x04, 0x00 };
    try {
        OpenSSLASN1BasicConstraints( AsRange( notASequence ) );
        ADD_FAILURE() << "decoded an octet string";
    } catch ( OpenSSLError const& error ) {
        EXPECT_EQ( 0, std::string( error.what() ).rfind( "Failed to decode", 0 ) ) << error.what();
    }
    Bytes const negative{ 0x30, 0x06, 0x01, 0x01, 0xFF, 0x02, 0x01, 0xFF };
    OpenSSLASN1BasicConstraints decoded( AsRange( negative ) );
    EXPECT_THROW( decoded.GetPathLength(), OpenSSLASN1BasicConstraints::InvalidNegativePathLength );
}

TEST( CertificateExtensionTest, NamesByShortLongOrDottedFormAndReadsBackTheLongName ) {
    OpenSSLCertificateExtensionOwned byShort( "basicConstraints" );
    OpenSSLCertificateExtensionOwned byDotted( "2.5.29.19" );
    std::string const longName = OBJ_nid2ln( NID_basic_constraints );
    ASSERT_NE( "basicConstraints", longName );
    EXPECT_EQ( longName, byShort.GetName()->GetString() );
    EXPECT_EQ( longName, byDotted.GetName()->GetString() );
    EXPECT_EQ( NID_basic_constraints, byShort.GetNID() );
    EXPECT_FALSE( byShort.IsCritical() );
    EXPECT_TRUE( byShort.GetEncodedValue().empty() );

    try {
        OpenSSLCertificateExtensionOwned( "1.3.6.1.4.1.58213.97.1" );
        ADD_FAILURE() << "an unregistered identifier was accepted";
    } catch ( OpenSSLCertificateExtension::InvalidExtensionName const& error ) {
        EXPECT_STREQ( "InvalidExtensionName:  No NID found for name '1.3.6.1.4.1.58213.97.1'",
                      error.what() );
    }
    int nid =
        OBJ_create( "1.3.6.1.4.1.58213.97.1", "KorvelTestExtension", "Korvel Test Extension" );
    ASSERT_NE( NID_undef, nid );
    OpenSSLCertificateExtensionOwned registered( "1.3.6.1.4.1.58213.97.1" );
    EXPECT_EQ( "Korvel Test Extension", registered.GetName()->GetString() );
    EXPECT_EQ( nid, registered.GetNID() );
}

TEST( CertificateExtensionTest, CarriesValuesCriticalityAndCopies ) {
    OpenSSLCertificateExtensionOwned extension( "keyUsage" );
    OpenSSLASN1BitString usage;
    usage.SetBit( 0, true );
    usage.SetBit( 5, true );
    usage.SetBit( 6, true );
    extension.SetValue( usage );
    extension.SetIsCritical( true );
    EXPECT_EQ( Bytes( { 0x03, 0x02, 0x01, 0x86 } ), AsBytes( extension.GetEncodedValue() ) );
    EXPECT_TRUE( extension.IsCritical() );
    Owned<ASN1BitString*> decoded = extension.DecodeAsBitString();
    EXPECT_TRUE( decoded->IsBitSet( 5 ) );
    EXPECT_FALSE( decoded->IsBitSet( 4 ) );
    EXPECT_THROW( extension.DecodeAsBasicConstraints(), OpenSSLError );

    // A view sees the same object; a copy keeps its own.
    OpenSSLCertificateExtensionRef view( extension.GetExtension() );
    EXPECT_EQ( AsBytes( extension.GetEncodedValue() ), AsBytes( view.GetEncodedValue() ) );
    OpenSSLCertificateExtensionOwned copy( "basicConstraints" );
    copy.Copy( extension.GetExtension() );
    extension.SetEncodedValue( AsRange( Bytes{ 0x03, 0x01, 0x00 } ) );
    EXPECT_EQ( Bytes( { 0x03, 0x01, 0x00 } ), AsBytes( view.GetEncodedValue() ) );
    EXPECT_EQ( Bytes( { 0x03, 0x02, 0x01, 0x86 } ), AsBytes( copy.GetEncodedValue() ) );
    EXPECT_TRUE( copy.IsCritical() );
    EXPECT_EQ( NID_key_usage, copy.GetNID() );
    EXPECT_THROW( copy.Copy( nullptr ), OpenSSLCertificateExtension::NoExtensionFound );

    OpenSSLCertificateExtensionRef empty( nullptr );
    EXPECT_THROW( empty.GetName(), OpenSSLCertificateExtension::InvalidExtensionFound );
    EXPECT_THROW( empty.GetNID(), OpenSSLCertificateExtension::InvalidExtensionFound );
}

// An ASN.1 value whose encoding is empty.
class NothingToEncode : public ASN1Object {
public:
    Owned<CryptoLibraryString*> Encode() const override {
        return Owned<CryptoLibraryString*>( new CryptoLibraryString( std::string() ) );
    }
};

TEST( CertificateExtensionTest, RefusesAValueThatEncodesToNothing ) {
    OpenSSLCertificateExtensionOwned extension( "keyUsage" );
    EXPECT_THROW( extension.SetValue( NothingToEncode() ),
                  OpenSSLCertificateExtension::FailedToEncodeASN1Object );
}

TEST( CertificateExtensionTest, ShowsSubjectAlternativeNamesAsLabelledList ) {
    Bytes const upnOid{ 0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x14, 0x02, 0x03 };
    Bytes const otherOid{ 0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x14, 0x02, 0x04 };
    auto otherName = [&]( Bytes const& oid, std::string const& value ) {
        return Tlv( 0xA0, Concat( { Tlv( 0x06, oid ), Tlv( 0xA0, Tlv( 0x0C, value ) ) } ) );
    };

    struct {
        char const* what;
        Bytes value;
        std::string text;
    } const cases[] = {
        { "two DNS names and an e-mail address",
          Tlv( 0x30, Concat( { Tlv( 0x82, "a.example" ), Tlv( 0x82, "b.example" ),
                               Tlv( 0x81, "x@example.org" ) } ) ),
          "DNS: a.example, DNS: b.example, Email: x@example.org" },
        { "URI and principal name",
          Tlv( 0x30, Concat( { Tlv( 0x86, "https://example.org/" ),
                               otherName( upnOid, "user@example.org" ) } ) ),
          "URI: https://example.org/, Other Name: user@example.org" },
        { "only an IP address", Tlv( 0x30, Tlv( 0x87, Bytes{ 127, 0, 0, 1 } ) ), "" },
        { "an empty DNS name is left out",
          Tlv( 0x30, Concat( { Tlv( 0x82, "a.example" ), Tlv( 0x82, "" ) } ) ), "DNS: a.example" },
        { "other-names of other types are left out",
          Tlv( 0x30, Concat( { otherName( otherOid, "guid" ), Tlv( 0x82, "c.example" ) } ) ),
          "DNS: c.example" },
        { "bytes that are no list of names", Bytes{ 0x30, 0x05, 0x82 }, "" },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.what );
        OpenSSLCertificateExtensionOwned extension( "subjectAltName" );
        extension.SetEncodedValue( AsRange( c.value ) );
        EXPECT_EQ( c.text, extension.MakeStringValue()->GetString() );
        EXPECT_TRUE( OpenSSLErrors::GetErrorString().empty() );
    }
}

TEST( CertificateExtensionTest, ShowsOtherExtensionsAsOpenSSLPrintsThem ) {
    OpenSSLCertificateExtensionOwned constraints( "basicConstraints" );
    OpenSSLASN1BasicConstraints value;
    value.SetIsCA( true );
    value.SetPathLength( 3u );
    constraints.SetValue( value );
    std::string text = constraints.MakeStringValue()->GetString();
    EXPECT_NE( std::string::npos, text.find( "CA:TRUE" ) ) << text;
    EXPECT_NE( std::string::npos, text.find( "3" ) ) << text;

    // An extension OpenSSL cannot print shows its raw value bytes.
    int nid = OBJ_create( "1.3.6.1.4.1.58213.97.2", "KorvelTestPrint", "Korvel Test Print" );
    ASSERT_NE( NID_undef, nid );
    OpenSSLCertificateExtensionOwned raw( "KorvelTestPrint" );
    raw.SetEncodedValue( AsRange( AsBytes( std::string( "plain" ) ) ) );
    EXPECT_EQ( "plain", raw.MakeStringValue()->GetString() );
}

}  // namespace

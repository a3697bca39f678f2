// OpenSSLASN1.cpp - making, converting and reading OpenSSL's ASN.1 strings, integers, times, big
// numbers and general names.

#include "Cryptosystem/OpenSSL/OpenSSLASN1.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/x509v3.h>

#include <vector>

#include "Cryptosystem/OpenSSL/OpenSSLError.h"
#include "Cryptosystem/OpenSSL/OpenSSLRandom.h"
#include "Cryptosystem/OpenSSL/OpenSSLSerialization.h"
#include "Foundation/Assertions.h"
#include "Foundation/NumericConversion.h"

namespace {

OwnedASN1String CheckedString( ASN1_STRING* string ) {
    if ( string == nullptr ) {
        throw OpenSSLError( "Allocating new ASN.1 string" );
    }
    return OwnedASN1String( string );
}

void SetBytes( ASN1_STRING* string, Range<std::uint8_t const*> bytes ) {
    int length = Narrow<int>( bytes.size() );
    if ( ASN1_STRING_set( string, bytes.empty() ? "" : static_cast<void const*>( bytes.begin() ),
                          length ) != 1 ) {
        throw OpenSSLError( "Allocating new ASN.1 string" );
    }
}

}  // namespace

OwnedASN1String NewASN1StringOfType( int type ) {
    return CheckedString( ASN1_STRING_type_new( type ) );
}

OwnedASN1String NewASN1UTF8String() {
    return NewASN1StringOfType( V_ASN1_UTF8STRING );
}

OwnedASN1String NewASN1OctetString() {
    return NewASN1StringOfType( V_ASN1_OCTET_STRING );
}

OwnedASN1String NewASN1BitString() {
    return NewASN1StringOfType( V_ASN1_BIT_STRING );
}

OwnedASN1String NewASN1_IA5String() {
    return NewASN1StringOfType( V_ASN1_IA5STRING );
}

OwnedASN1String NewASN1OctetString( Range<std::uint8_t const*> bytes ) {
    OwnedASN1String string = NewASN1OctetString();
    SetBytes( string.Get(), bytes );
    return string;
}

OwnedASN1String StringToASN1StringUTF8( std::string const& text ) {
    OwnedASN1String string = NewASN1UTF8String();
    SetBytes( string.Get(), AsOctets( text ) );
    return string;
}

Range<std::uint8_t const*> ASN1StringAsRange( ASN1_STRING const* string ) {
    if ( string == nullptr ) {
        return Range<std::uint8_t const*>();
    }
    unsigned char const* data = ASN1_STRING_get0_data( string );
    int length = ASN1_STRING_length( string );
    if ( data == nullptr || length <= 0 ) {
        return Range<std::uint8_t const*>();
    }
    return Range<std::uint8_t const*>( data, data + length );
}

std::string ASN1StringToString( ASN1_STRING const* string ) {
    Range<std::uint8_t const*> bytes = ASN1StringAsRange( string );
    return std::string( bytes.begin(), bytes.end() );
}

OwnedASN1String DecodeASN1BitString( Range<std::uint8_t const*> der ) {
    unsigned char const* in = der.begin();
    ASN1_BIT_STRING* bits = d2i_ASN1_BIT_STRING( nullptr, &in, Narrow<long>( der.size() ) );
    if ( bits == nullptr ) {
        throw OpenSSLError( "Failed to decode into type " + std::to_string( B_ASN1_BIT_STRING ) );
    }
    return OwnedASN1String( bits );
}

OwnedASN1String EncodeASN1String( ASN1_STRING const* string ) {
    KORVEL_ASSERT( string != nullptr );
    // The generic ASN.1 value encodes the string under the universal tag of its type; negative
    // integers and enumerations keep their tag.
    Owned<ASN1_TYPE*, DisposeByASN1_TYPE_free> value( ASN1_TYPE_new() );
    if ( value.Get() == nullptr ||
         ASN1_TYPE_set1( value.Get(), ASN1_STRING_type( string ) & ~V_ASN1_NEG, string ) != 1 ) {
        throw OpenSSLError( "Allocating new ASN.1 string" );
    }
    return OpenSSLSerialization::EncodeWith(
        [&]( unsigned char** out ) { return i2d_ASN1_TYPE( value.Get(), out ); },
        "Failed to encode string: returned " );
}

OwnedBignum NewBignum( unsigned value ) {
    unsigned char bytes[4] = {
        static_cast<unsigned char>( value >> 24 ), static_cast<unsigned char>( value >> 16 ),
        static_cast<unsigned char>( value >> 8 ), static_cast<unsigned char>( value ) };
    OwnedBignum number( BN_bin2bn( bytes, sizeof bytes, nullptr ) );
    if ( number.Get() == nullptr ) {
        throw OpenSSLError();
    }
    return number;
}

OwnedBignum GenerateRandomBignum( unsigned numBytes ) {
    KORVEL_ASSERT( numBytes > 0 );
    std::vector<unsigned char> bytes( numBytes );
    OpenSSLRandom::GenerateRandomBytes( SplitRange<unsigned char*>( AllAsArray( bytes ) ) );
    OwnedBignum number( BN_bin2bn( bytes.data(), Narrow<int>( bytes.size() ), nullptr ) );
    if ( number.Get() == nullptr ) {
        throw OpenSSLError();
    }
    return number;
}

OwnedASN1Integer NewASN1Integer( BIGNUM const& value ) {
    OwnedASN1Integer integer( BN_to_ASN1_INTEGER( &value, nullptr ) );
    if ( integer.Get() == nullptr ) {
        throw OpenSSLError();
    }
    return integer;
}

OwnedASN1Integer NewASN1Integer( unsigned value ) {
    OwnedBignum number = NewBignum( value );
    return NewASN1Integer( *number.Get() );
}

OwnedBignum ASN1IntegerToBigNumber( ASN1_INTEGER const* integer ) {
    if ( integer == nullptr ) {
        return OwnedBignum();
    }
    return OwnedBignum( ASN1_INTEGER_to_BN( integer, nullptr ) );
}

unsigned ParseASN1Integer( ASN1_INTEGER const* integer ) {
    KORVEL_ASSERT( integer != nullptr );
    return Narrow<unsigned>( ASN1_INTEGER_get( integer ) );
}

OwnedASN1Enumerated NewASN1Enumerated( long value ) {
    OwnedASN1Enumerated enumerated( ASN1_ENUMERATED_new() );
    if ( enumerated.Get() == nullptr ) {
        throw OpenSSLError( "Failed to allocate new ASN1_ENUMERATED" );
    }
    if ( ASN1_ENUMERATED_set( enumerated.Get(), value ) != 1 ) {
        throw OpenSSLError( "Failed to set ASN1_ENUMERATED value" );
    }
    return enumerated;
}

AbsoluteTime ASN1TimeToAbsoluteTime( ASN1_TIME const* time ) {
    if ( time == nullptr ) {
        return AbsoluteTime( 0 );
    }
    OwnedASN1Time reference(
        ASN1_TIME_set( nullptr, AbsoluteTime_to_time_t( AbsoluteTimeEpoch() ) ) );
    if ( reference.Get() == nullptr ) {
        throw OpenSSLError();
    }
    int days = 0;
    int seconds = 0;
    if ( ASN1_TIME_diff( &days, &seconds, reference.Get(), time ) != 1 ) {
        throw OpenSSLError();
    }
    return AbsoluteTime( AbsoluteTimeEpoch().Seconds() + days * 86400.0 + seconds );
}

OwnedASN1Time AbsoluteTimeToASN1Time( AbsoluteTime time ) {
    OwnedASN1Time result( ASN1_TIME_set( nullptr, AbsoluteTime_to_time_t( time ) ) );
    if ( result.Get() == nullptr ) {
        throw OpenSSLError( "Failed to set ASN1 time" );
    }
    return result;
}

OwnedGeneralName NewGeneralName() {
    OwnedGeneralName name( GENERAL_NAME_new() );
    if ( name.Get() == nullptr ) {
        throw OpenSSLError( "Allocating new GENERAL_NAME" );
    }
    return name;
}

OwnedGeneralNames NewGeneralNames() {
    OwnedGeneralNames names( sk_GENERAL_NAME_new_null() );
    if ( names.Get() == nullptr ) {
        throw OpenSSLError( "Allocating new sk_GENERAL_NAME" );
    }
    return names;
}

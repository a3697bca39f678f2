// OpenSSLASN1.h - making, converting and reading OpenSSL's ASN.1 strings, integers, times, big
// numbers and general names; every failure of OpenSSL becomes an exception.

#pragma once

#include <cstdint>
#include <string>

#include "Cryptosystem/OpenSSL/OpenSSLDisposers.h"
#include "Foundation/Range.h"
#include "Runtime/AbsoluteTime.h"

using OwnedASN1String = Owned<ASN1_STRING*, DisposeByASN1_STRING_free>;
using OwnedASN1Integer = Owned<ASN1_INTEGER*, DisposeByASN1_INTEGER_free>;
using OwnedASN1Enumerated = Owned<ASN1_ENUMERATED*, DisposeByASN1_ENUMERATED_free>;
using OwnedASN1Time = Owned<ASN1_TIME*, DisposeByASN1_TIME_free>;
using OwnedBignum = Owned<BIGNUM*, DisposeByBN_free>;
using OwnedGeneralName = Owned<GENERAL_NAME_st*, DisposeByGENERAL_NAME_free>;
using OwnedGeneralNames = Owned<stack_st_GENERAL_NAME*, DisposeByGENERAL_NAMES_free>;

// Strings. Allocation failures throw OpenSSLError "Allocating new ASN.1 string".
OwnedASN1String NewASN1StringOfType( int type );
OwnedASN1String NewASN1UTF8String();
OwnedASN1String NewASN1OctetString();
OwnedASN1String NewASN1BitString();
OwnedASN1String NewASN1_IA5String();
OwnedASN1String NewASN1OctetString( Range<std::uint8_t const*> bytes );
OwnedASN1String StringToASN1StringUTF8( std::string const& text );

// The string's bytes; empty for a null string, null data or length 0.
Range<std::uint8_t const*> ASN1StringAsRange( ASN1_STRING const* string );
std::string ASN1StringToString( ASN1_STRING const* string );

// A complete DER BIT STRING, tag included; throws OpenSSLError "Failed to decode into type 1024".
OwnedASN1String DecodeASN1BitString( Range<std::uint8_t const*> der );

// The DER of the string with its own universal tag, as an octet string.
OwnedASN1String EncodeASN1String( ASN1_STRING const* string );

// Integers and big numbers.
OwnedBignum NewBignum( unsigned value );
// numBytes random bytes, the first most significant; numBytes must be above 0.
OwnedBignum GenerateRandomBignum( unsigned numBytes );
OwnedASN1Integer NewASN1Integer( BIGNUM const& value );
OwnedASN1Integer NewASN1Integer( unsigned value );
// Empty for a null argument.
OwnedBignum ASN1IntegerToBigNumber( ASN1_INTEGER const* integer );
// Negative values (also OpenSSL's answer for integers too long for a long) throw
// ConversionLostNegative, values above 4294967295 ConversionLostHugePositive.
unsigned ParseASN1Integer( ASN1_INTEGER const* integer );
OwnedASN1Enumerated NewASN1Enumerated( long value );

// Times. A null time gives AbsoluteTime 0; calendar arithmetic makes instants beyond the range
// of a 32-bit time_t exact.
AbsoluteTime ASN1TimeToAbsoluteTime( ASN1_TIME const* time );
OwnedASN1Time AbsoluteTimeToASN1Time( AbsoluteTime time );

// General names.
OwnedGeneralName NewGeneralName();
OwnedGeneralNames NewGeneralNames();

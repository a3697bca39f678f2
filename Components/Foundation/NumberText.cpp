// NumberText.cpp - exact, locale-free text forms of integers, decimals, not-a-number and
// infinities.

#include "Foundation/NumberText.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "Foundation/Hex.h"
#include "Foundation/RepresentationWriting.h"

namespace {

using RepresentationWriting::Literal;
using RepresentationWriting::MakeWith;

constexpr unsigned long LARGEST_UNSIGNED = ULONG_MAX;
constexpr unsigned long LARGEST_NEGATED_MAGNITUDE = static_cast<unsigned long>( LONG_MAX ) + 1;
constexpr unsigned long LARGEST_HEXADECIMAL_BEFORE_STEP = ( 1ul << 60 ) - 1;

bool Equals( Range<char const*> text, Range<char const*> literal ) {
    return text.size() == literal.size() &&
           std::memcmp( text.begin(), literal.begin(), literal.size() ) == 0;
}

Range<char const*> AfterFirst( Range<char const*> text ) {
    return Range<char const*>( text.begin() + 1, text.end() );
}

bool StartsWithSign( Range<char const*> text ) {
    return !text.empty() && ( text[0] == '+' || text[0] == '-' );
}

constexpr std::array<unsigned long, 20> POWERS_OF_TEN = {
    1ul,
    10ul,
    100ul,
    1000ul,
    10000ul,
    100000ul,
    1000000ul,
    10000000ul,
    100000000ul,
    1000000000ul,
    10000000000ul,
    100000000000ul,
    1000000000000ul,
    10000000000000ul,
    100000000000000ul,
    1000000000000000ul,
    10000000000000000ul,
    100000000000000000ul,
    1000000000000000000ul,
    10000000000000000000ul,
};

// The number of significant decimal digits; 0 has none.
unsigned SignificantDecimalDigits( unsigned long value ) {
    if ( value == 0 ) {
        return 0;
    }
    unsigned bits = 64 - static_cast<unsigned>( __builtin_clzl( value ) );
    unsigned estimate = ( bits * 1233 ) >> 12;  // floor(bits * log10(2)), at most one too many
    return estimate - ( value < POWERS_OF_TEN[estimate] ? 1 : 0 ) + 1;
}

unsigned SignificantHexadecimalDigits( unsigned long value ) {
    return value == 0 ? 0 : ( 67 - static_cast<unsigned>( __builtin_clzl( value ) ) ) / 4;
}

constexpr char DIGIT_PAIRS[] =
    "00010203040506070809"
    "10111213141516171819"
    "20212223242526272829"
    "30313233343536373839"
    "40414243444546474849"
    "50515253545556575859"
    "60616263646566676869"
    "70717273747576777879"
    "80818283848586878889"
    "90919293949596979899";

// Writes the significant digits of value so that they end just before end.
char* StoreDecimalDigits( char* end, unsigned long value ) {
    while ( value >= 100 ) {
        unsigned pair = static_cast<unsigned>( value % 100 );
        value /= 100;
        end -= 2;
        std::memcpy( end, DIGIT_PAIRS + 2 * pair, 2 );
    }
    if ( value >= 10 ) {
        end -= 2;
        std::memcpy( end, DIGIT_PAIRS + 2 * value, 2 );
    } else if ( value > 0 ) {
        *--end = static_cast<char>( '0' + value );
    }
    return end;
}

char* StoreHexadecimalDigits( char* end, unsigned long value, bool upperCase ) {
    char const* pairs = upperCase ? HEX_DIGIT_PAIRS.upper : HEX_DIGIT_PAIRS.lower;
    while ( value >= 0x100 ) {
        end -= 2;
        std::memcpy( end, pairs + 2 * ( value & 0xFF ), 2 );
        value >>= 8;
    }
    if ( value >= 0x10 ) {
        end -= 2;
        std::memcpy( end, pairs + 2 * value, 2 );
    } else if ( value > 0 ) {
        *--end = pairs[2 * value + 1];
    }
    return end;
}

// The length of a right-aligned, zero-padded integer field, checked against the room before
// anything is stored.
template <typename Failure>
std::size_t FieldLength( SplitRange<char*> const& out,
                         unsigned int minimumDigits,
                         unsigned significantDigits ) {
    std::size_t room = out.Aft().size();
    if ( room < minimumDigits ) {
        throw Failure();
    }
    std::size_t length = std::max<std::size_t>( minimumDigits, significantDigits );
    if ( length > room ) {
        throw Failure();
    }
    return length;
}

// The integer writers, inlined into both their Write… and Make… functions: a Make… of an integer
// is cheap enough that a call returning a split range by memory is a large part of its cost.
[[gnu::always_inline]] inline SplitRange<char*> WriteUnsignedDecimal( SplitRange<char*> out,
                                                                      unsigned long value,
                                                                      unsigned int minimumDigits ) {
    std::size_t length = FieldLength<WriteUnsignedDecimalRepresentationFailed>(
        out, minimumDigits, SignificantDecimalDigits( value ) );
    char* begin = out.Split();
    std::fill( begin, StoreDecimalDigits( begin + length, value ), '0' );
    return out.Advance( length );
}

[[gnu::always_inline]] inline SplitRange<char*> WriteSignedDecimal( SplitRange<char*> out,
                                                                    long value,
                                                                    unsigned int minimumDigits ) {
    // Negating in unsigned arithmetic also gives the magnitude of the smallest value.
    unsigned long magnitude =
        value < 0 ? 0ul - static_cast<unsigned long>( value ) : static_cast<unsigned long>( value );
    out = out << ( value < 0 ? '-' : '+' );
    return WriteUnsignedDecimal( out, magnitude, minimumDigits );
}

[[gnu::always_inline]] inline SplitRange<char*> WriteUnsignedHexadecimal(
    SplitRange<char*> out, unsigned long value, unsigned int minimumDigits, bool upperCase ) {
    std::size_t length = FieldLength<WriteUnsignedHexadecimalRepresentationFailed>(
        out, minimumDigits, SignificantHexadecimalDigits( value ) );
    char* begin = out.Split();
    std::fill( begin, StoreHexadecimalDigits( begin + length, value, upperCase ), '0' );
    return out.Advance( length );
}

int HexadecimalDigitValue( char c ) {
    unsigned char const value = HEX_DIGIT_VALUES.of[static_cast<unsigned char>( c )];
    return value == NOT_A_HEX_DIGIT ? -1 : value;
}

// Powers by powl, cached where the exponent is small: the cache holds powl's own results, so a
// cached power is the same number.
template <int base>
long double PowerOf( long exponent ) {
    constexpr long LIMIT = 27;
    static std::array<long double, 2 * LIMIT + 1> const cached = [] {
        std::array<long double, 2 * LIMIT + 1> powers{};
        for ( long n = -LIMIT; n <= LIMIT; ++n ) {
            powers[static_cast<std::size_t>( n + LIMIT )] =
                powl( base, static_cast<long double>( n ) );
        }
        return powers;
    }();
    if ( exponent >= -LIMIT && exponent <= LIMIT ) {
        return cached[static_cast<std::size_t>( exponent + LIMIT )];
    }
    return powl( base, static_cast<long double>( exponent ) );
}

// x times 2^exponent, the same as multiplying by powl(2, exponent): the power is exact wherever
// the product does not overflow or vanish. The clamp keeps both outcomes for huge exponents.
long double ScaleByPowerOfTwo( long double x, long exponent ) {
    long clamped = std::clamp( exponent, -100000l, 100000l );
    return ldexpl( x, static_cast<int>( clamped ) );
}

// The integer part of x, for 0 <= x < 2^64, read from its bits (x86 extended format: a 64-bit
// mantissa with an explicit integer bit, then sign and exponent). truncl and the x87 conversion
// would each switch the FPU control word, which costs more than all the digits.
unsigned long IntegerPart( long double x ) {
    std::uint64_t mantissa;
    std::uint16_t signAndExponent;
    std::memcpy( &mantissa, &x, sizeof mantissa );
    std::memcpy( &signAndExponent, reinterpret_cast<char const*>( &x ) + sizeof mantissa,
                 sizeof signAndExponent );
    int exponent = ( signAndExponent & 0x7FFF ) - 16383;
    return exponent < 0 ? 0 : mantissa >> ( 63 - exponent );
}

// floorl(y) for finite y of magnitude below 2^52, through a double and one exact correction.
long Floor( long double y ) {
    double floored = std::floor( static_cast<double>( y ) );
    if ( static_cast<long double>( floored ) > y ) {
        floored -= 1;
    }
    return static_cast<long>( floored );
}

// Takes the next decimal digit off a fraction in [0, 1). Counting comparisons gives the same digit
// as truncl, without truncl's two switches of the x87 control word per digit.
char NextDigit( long double& fraction ) {
    fraction *= 10;
    int digit = 0;
    for ( int k = 1; k <= 9; ++k ) {
        digit += fraction >= k ? 1 : 0;
    }
    fraction -= digit;
    return static_cast<char>( '0' + digit );
}

// Whether rounding the fraction half up to `digits` places reaches the next whole number: every
// digit is 9 and the rest is at least one half.
bool RoundsUpToWhole( long double fraction, unsigned int digits ) {
    for ( unsigned int i = 0; i < digits; ++i ) {
        if ( NextDigit( fraction ) != '9' ) {
            return false;
        }
    }
    return fraction >= 0.5L;
}

long double NotANumberValue() {
    return static_cast<long double>( std::bit_cast<double>( std::uint64_t( 0x7FF8000000000000 ) ) );
}

}  // namespace

// --- Unsigned decimal ---

unsigned long InterpretUnsignedDecimalRepresentation( Range<char const*> text ) {
    unsigned long value = 0;
    for ( char c : text ) {
        if ( c < '0' || c > '9' ) {
            throw NotADigitRepresentation();
        }
        unsigned long digit = static_cast<unsigned long>( c - '0' );
        if ( value > LARGEST_UNSIGNED / 10 || value * 10 > LARGEST_UNSIGNED - digit ) {
            throw InterpretUnsignedDecimalRepresentationFailed();
        }
        value = value * 10 + digit;
    }
    return value;
}

SplitRange<char*> WriteUnsignedDecimalRepresentation( SplitRange<char*> out,
                                                      unsigned long value,
                                                      unsigned int minimumDigits ) {
    return WriteUnsignedDecimal( out, value, minimumDigits );
}

SmallVector<char, 20> MakeUnsignedDecimalRepresentation( unsigned long value,
                                                         unsigned int minimumDigits ) {
    return MakeWith<20>( [&]( SplitRange<char*> out ) {
        return WriteUnsignedDecimal( out, value, minimumDigits );
    } );
}

// --- Signed decimal ---

long InterpretSignedDecimalRepresentation( Range<char const*> text ) {
    if ( !StartsWithSign( text ) ) {
        throw NotASignRepresentation();
    }
    unsigned long magnitude = InterpretUnsignedDecimalRepresentation( AfterFirst( text ) );
    if ( text[0] == '-' ) {
        if ( magnitude > LARGEST_NEGATED_MAGNITUDE ) {
            throw SignedNegationFailed();
        }
        return static_cast<long>( 0ul - magnitude );
    }
    if ( magnitude > static_cast<unsigned long>( LONG_MAX ) ) {
        throw SignedMagnitudeFailed();
    }
    return static_cast<long>( magnitude );
}

SplitRange<char*> WriteSignedDecimalRepresentation( SplitRange<char*> out,
                                                    long value,
                                                    unsigned int minimumDigits ) {
    return WriteSignedDecimal( out, value, minimumDigits );
}

SmallVector<char, 20> MakeSignedDecimalRepresentation( long value, unsigned int minimumDigits ) {
    return MakeWith<20>(
        [&]( SplitRange<char*> out ) { return WriteSignedDecimal( out, value, minimumDigits ); } );
}

// --- Unsigned hexadecimal ---

unsigned long InterpretUnsignedHexadecimalRepresentation( Range<char const*> text ) {
    unsigned long value = 0;
    for ( char c : text ) {
        int digit = HexadecimalDigitValue( c );
        if ( digit < 0 ) {
            throw NotAHexDigitRepresentation();
        }
        // Below this bound value * 16 + digit cannot exceed 2^64 - 1.
        if ( value > LARGEST_HEXADECIMAL_BEFORE_STEP ) {
            throw InterpretUnsignedHexadecimalRepresentationFailed();
        }
        value = value * 16 + static_cast<unsigned long>( digit );
    }
    return value;
}

SplitRange<char*> WriteUnsignedHexadecimalRepresentation( SplitRange<char*> out,
                                                          unsigned long value,
                                                          unsigned int minimumDigits,
                                                          bool upperCase ) {
    return WriteUnsignedHexadecimal( out, value, minimumDigits, upperCase );
}

SmallVector<char, 16> MakeUnsignedHexadecimalRepresentation( unsigned long value,
                                                             unsigned int minimumDigits,
                                                             bool upperCase ) {
    return MakeWith<16>( [&]( SplitRange<char*> out ) {
        return WriteUnsignedHexadecimal( out, value, minimumDigits, upperCase );
    } );
}

// --- Not-a-number ---

bool IsNotANumberRepresentation( Range<char const*> text ) {
    return Equals( text, Literal( "NaN" ) );
}

double InterpretNotANumberRepresentation( Range<char const*> text ) {
    if ( !IsNotANumberRepresentation( text ) ) {
        throw NotANotANumberRepresentation();
    }
    return std::bit_cast<double>( std::uint64_t( 0x7FF8000000000000 ) );
}

SplitRange<char*> WriteNotANumberRepresentation( SplitRange<char*> out, double x ) {
    if ( !std::isnan( x ) ) {
        throw NotANotANumber();
    }
    return out << Literal( "NaN" );
}

SmallVector<char, 3> MakeNotANumberRepresentation( double x ) {
    return MakeWith<3>(
        [&]( SplitRange<char*> out ) { return WriteNotANumberRepresentation( out, x ); } );
}

// --- Infinities ---

bool IsUnsignedInfinityRepresentation( Range<char const*> text ) {
    return Equals( text, Literal( "inf" ) );
}

double InterpretUnsignedInfinityRepresentation( Range<char const*> text ) {
    if ( !IsUnsignedInfinityRepresentation( text ) ) {
        throw NotAnUnsignedInfinityRepresentation();
    }
    return HUGE_VAL;
}

SplitRange<char*> WriteUnsignedInfinityRepresentation( SplitRange<char*> out, double x ) {
    if ( !( std::fabs( x ) > DBL_MAX && !( x < 0 ) ) ) {
        throw NotAnUnsignedInfinity();
    }
    return out << Literal( "inf" );
}

SmallVector<char, 3> MakeUnsignedInfinityRepresentation( double x ) {
    return MakeWith<3>(
        [&]( SplitRange<char*> out ) { return WriteUnsignedInfinityRepresentation( out, x ); } );
}

bool IsSignedInfinityRepresentation( Range<char const*> text ) {
    return StartsWithSign( text ) && IsUnsignedInfinityRepresentation( AfterFirst( text ) );
}

double InterpretSignedInfinityRepresentation( Range<char const*> text ) {
    if ( !StartsWithSign( text ) ) {
        throw NotASignRepresentation();
    }
    double magnitude = InterpretUnsignedInfinityRepresentation( AfterFirst( text ) );
    return text[0] == '-' ? -magnitude : magnitude;
}

SplitRange<char*> WriteSignedInfinityRepresentation( SplitRange<char*> out, double x ) {
    out = out << ( std::signbit( x ) ? '-' : '+' );
    return WriteUnsignedInfinityRepresentation( out, std::fabs( x ) );
}

SmallVector<char, 4> MakeSignedInfinityRepresentation( double x ) {
    return MakeWith<4>(
        [&]( SplitRange<char*> out ) { return WriteSignedInfinityRepresentation( out, x ); } );
}

// --- Fixed decimal ---

long double InterpretUnsignedFixedDecimalRepresentation( Range<char const*> text ) {
    if ( IsNotANumberRepresentation( text ) ) {
        return NotANumberValue();
    }
    if ( IsUnsignedInfinityRepresentation( text ) ) {
        return HUGE_VALL;
    }
    char const* point = std::find( text.begin(), text.end(), '.' );
    long double integer = static_cast<long double>(
        InterpretUnsignedDecimalRepresentation( Range<char const*>( text.begin(), point ) ) );
    if ( point == text.end() || point + 1 == text.end() ) {
        return integer;
    }
    // From the last digit towards the point, so each digit is scaled only by the digits after it.
    long double fraction = 0;
    for ( char const* p = text.end(); p != point + 1; ) {
        char c = *--p;
        if ( c < '0' || c > '9' ) {
            throw NotADigitRepresentation();
        }
        fraction = ( fraction + static_cast<long double>( c - '0' ) ) / 10;
    }
    return integer + fraction;
}

SplitRange<char*> WriteUnsignedFixedDecimalRepresentation( SplitRange<char*> out,
                                                           long double x,
                                                           unsigned int fractionDigits,
                                                           unsigned int minimumIntegerDigits ) {
    if ( std::isnan( x ) ) {
        return out << Literal( "NaN" );
    }
    if ( x < 0 ) {
        throw WriteUnsignedFixedDecimalRepresentationFailed();
    }
    if ( std::isinf( x ) ) {
        return out << Literal( "inf" );
    }
    if ( out.Aft().size() < std::size_t( fractionDigits ) + 1 ) {
        throw WriteUnsignedFixedDecimalRepresentationFailed();
    }
    // Rounded half up from the exact digits of x. Adding 0.5 / 10^digits first would add that
    // constant's binary error: 0.375 would become 0.37999... and be written ".37".
    // An integer part beyond 64 bits has no exact digits here; refuse it rather than write a
    // wrong number.
    if ( !( x < 18446744073709551616.0L ) ) {
        throw WriteUnsignedFixedDecimalRepresentationFailed();
    }
    unsigned long integer = IntegerPart( x );
    long double fraction = x - static_cast<long double>( integer );  // exact
    bool carried = RoundsUpToWhole( fraction, fractionDigits );
    if ( carried ) {
        if ( integer == LARGEST_UNSIGNED ) {
            throw WriteUnsignedFixedDecimalRepresentationFailed();
        }
        integer += 1;
        fraction = 0;
    }
    out = WriteUnsignedDecimalRepresentation( out, integer, minimumIntegerDigits );
    out = out << '.';
    char* const firstDigit = out.Split();
    for ( unsigned int i = 0; i < fractionDigits; ++i ) {
        out = out << NextDigit( fraction );
    }
    // Not every digit is 9 when the rest rounds up without carrying, so this stops inside the
    // fraction.
    if ( !carried && fraction >= 0.5L ) {
        for ( char* p = out.Split(); p != firstDigit; ) {
            --p;
            if ( *p != '9' ) {
                ++*p;
                break;
            }
            *p = '0';
        }
    }
    return out;
}

SmallVector<char, 22> MakeUnsignedFixedDecimalRepresentation( long double x,
                                                              unsigned int fractionDigits,
                                                              unsigned int minimumIntegerDigits ) {
    return MakeWith<22>( [&]( SplitRange<char*> out ) {
        return WriteUnsignedFixedDecimalRepresentation( out, x, fractionDigits,
                                                        minimumIntegerDigits );
    } );
}

long double InterpretSignedFixedDecimalRepresentation( Range<char const*> text ) {
    if ( IsNotANumberRepresentation( text ) ) {
        return NotANumberValue();
    }
    if ( !StartsWithSign( text ) ) {
        throw NotASignRepresentation();
    }
    long double magnitude = InterpretUnsignedFixedDecimalRepresentation( AfterFirst( text ) );
    return text[0] == '-' ? -magnitude : magnitude;
}

SplitRange<char*> WriteSignedFixedDecimalRepresentation( SplitRange<char*> out,
                                                         long double x,
                                                         unsigned int fractionDigits,
                                                         unsigned int minimumIntegerDigits ) {
    if ( std::isnan( x ) ) {
        return out << Literal( "NaN" );
    }
    out = out << ( std::signbit( x ) ? '-' : '+' );
    return WriteUnsignedFixedDecimalRepresentation( out, fabsl( x ), fractionDigits,
                                                    minimumIntegerDigits );
}

SmallVector<char, 22> MakeSignedFixedDecimalRepresentation( long double x,
                                                            unsigned int fractionDigits,
                                                            unsigned int minimumIntegerDigits ) {
    return MakeWith<22>( [&]( SplitRange<char*> out ) {
        return WriteSignedFixedDecimalRepresentation( out, x, fractionDigits,
                                                      minimumIntegerDigits );
    } );
}

// --- Floating decimal ---

long double InterpretUnsignedFloatingDecimalRepresentation( Range<char const*> text ) {
    if ( IsNotANumberRepresentation( text ) ) {
        return NotANumberValue();
    }
    if ( IsUnsignedInfinityRepresentation( text ) ) {
        return HUGE_VALL;
    }
    char const* mark = std::find( text.begin(), text.end(), 'e' );
    if ( mark == text.end() ) {
        return InterpretUnsignedFixedDecimalRepresentation( text );
    }
    long double mantissa =
        InterpretUnsignedFixedDecimalRepresentation( Range<char const*>( text.begin(), mark ) );
    if ( mark + 1 == text.end() ) {
        return mantissa;
    }
    long exponent =
        InterpretSignedDecimalRepresentation( Range<char const*>( mark + 1, text.end() ) );
    // Zero stays zero: a power of five that overflows would otherwise turn it into NaN.
    if ( mantissa == 0 ) {
        return mantissa;
    }
    return ScaleByPowerOfTwo( mantissa, exponent ) * PowerOf<5>( exponent );
}

SplitRange<char*> WriteUnsignedFloatingDecimalRepresentation( SplitRange<char*> out,
                                                              long double x,
                                                              unsigned int integerDigits,
                                                              unsigned int fractionDigits,
                                                              unsigned int exponentDigits ) {
    if ( std::isnan( x ) ) {
        return out << Literal( "NaN" );
    }
    if ( x < 0 ) {
        throw WriteUnsignedFloatingDecimalRepresentationFailed();
    }
    if ( std::isinf( x ) ) {
        return out << Literal( "inf" );
    }
    if ( out.Aft().size() < std::size_t( integerDigits ) + fractionDigits + exponentDigits + 3 ) {
        throw WriteUnsignedFloatingDecimalRepresentationFailed();
    }
    // The exponent that gives the mantissa exactly the requested integer digits; rounding may
    // still carry it to one more, which is kept ("10.000e+0").
    long exponent = x == 0 ? 0 : Floor( log10l( x ) ) + 1 - static_cast<long>( integerDigits );
    long double mantissa = ScaleByPowerOfTwo( x / PowerOf<5>( exponent ), -exponent );
    out = WriteUnsignedFixedDecimalRepresentation( out, mantissa, fractionDigits, integerDigits );
    out = out << 'e';
    return WriteSignedDecimalRepresentation( out, exponent, exponentDigits );
}

SmallVector<char, 28> MakeUnsignedFloatingDecimalRepresentation( long double x,
                                                                 unsigned int integerDigits,
                                                                 unsigned int fractionDigits,
                                                                 unsigned int exponentDigits ) {
    return MakeWith<28>( [&]( SplitRange<char*> out ) {
        return WriteUnsignedFloatingDecimalRepresentation( out, x, integerDigits, fractionDigits,
                                                           exponentDigits );
    } );
}

long double InterpretSignedFloatingDecimalRepresentation( Range<char const*> text ) {
    if ( IsNotANumberRepresentation( text ) ) {
        return NotANumberValue();
    }
    if ( !StartsWithSign( text ) ) {
        throw NotASignRepresentation();
    }
    long double magnitude = InterpretUnsignedFloatingDecimalRepresentation( AfterFirst( text ) );
    return text[0] == '-' ? -magnitude : magnitude;
}

SplitRange<char*> WriteSignedFloatingDecimalRepresentation( SplitRange<char*> out,
                                                            long double x,
                                                            unsigned int integerDigits,
                                                            unsigned int fractionDigits,
                                                            unsigned int exponentDigits ) {
    if ( std::isnan( x ) ) {
        return out << Literal( "NaN" );
    }
    out = out << ( std::signbit( x ) ? '-' : '+' );
    return WriteUnsignedFloatingDecimalRepresentation( out, fabsl( x ), integerDigits,
                                                       fractionDigits, exponentDigits );
}

SmallVector<char, 28> MakeSignedFloatingDecimalRepresentation( long double x,
                                                               unsigned int integerDigits,
                                                               unsigned int fractionDigits,
                                                               unsigned int exponentDigits ) {
    return MakeWith<28>( [&]( SplitRange<char*> out ) {
        return WriteSignedFloatingDecimalRepresentation( out, x, integerDigits, fractionDigits,
                                                         exponentDigits );
    } );
}

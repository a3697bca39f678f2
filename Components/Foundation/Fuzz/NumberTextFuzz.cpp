// NumberTextFuzz.cpp - every number text form read from any text; what is read is written and
// read again.

#include <cmath>

#include "Foundation/GetObjectFromString.h"
#include "Foundation/NumberText.h"
#include "FuzzReplay/FuzzCheck.h"

namespace {

Range<char const*> AsChars( std::string const& text ) {
    return Range<char const*>( text.data(), text.data() + text.size() );
}

template <size_t N>
Range<char const*> AsChars( SmallVector<char, N> const& text ) {
    return text.AsRange();
}

// Same value, NaN equal to NaN.
bool SameValue( long double a, long double b ) {
    return ( std::isnan( a ) && std::isnan( b ) ) || a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput( const uint8_t* data, size_t size ) {
    FuzzInput input( data, size );
    unsigned form = input.Choice( 10 );
    unsigned digits = input.Choice( 24 );
    unsigned moreDigits = input.Choice( 24 );
    unsigned exponentDigits = input.Choice( 5 );
    bool upperCase = input.Choice( 2 ) == 1;
    std::string text = input.Rest();
    Range<char const*> chars = AsChars( text );

    switch ( form ) {
    case 0: {
        unsigned long value = 0;
        if ( Accepts( [&] { value = InterpretUnsignedDecimalRepresentation( chars ); } ) ) {
            FUZZ_CHECK( InterpretUnsignedDecimalRepresentation( AsChars(
                            MakeUnsignedDecimalRepresentation( value, digits % 21 ) ) ) == value );
        }
        break;
    }
    case 1: {
        long value = 0;
        if ( Accepts( [&] { value = InterpretSignedDecimalRepresentation( chars ); } ) ) {
            FUZZ_CHECK( InterpretSignedDecimalRepresentation( AsChars(
                            MakeSignedDecimalRepresentation( value, digits % 20 ) ) ) == value );
        }
        break;
    }
    case 2: {
        unsigned long value = 0;
        if ( Accepts( [&] { value = InterpretUnsignedHexadecimalRepresentation( chars ); } ) ) {
            FUZZ_CHECK( InterpretUnsignedHexadecimalRepresentation(
                            AsChars( MakeUnsignedHexadecimalRepresentation(
                                value, digits % 17, upperCase ) ) ) == value );
        }
        break;
    }
    case 3:
    case 4: {
        bool isSigned = form == 4;
        long double x = 0;
        if ( Accepts( [&] {
                 x = isSigned ? InterpretSignedFixedDecimalRepresentation( chars )
                              : InterpretUnsignedFixedDecimalRepresentation( chars );
             } ) ) {
            FUZZ_CHECK( isSigned || !( x < 0 ) );
            Accepts( [&] {
                if ( isSigned ) {
                    InterpretSignedFixedDecimalRepresentation( AsChars(
                        MakeSignedFixedDecimalRepresentation( x, digits % 10, moreDigits % 10 ) ) );
                } else {
                    InterpretUnsignedFixedDecimalRepresentation(
                        AsChars( MakeUnsignedFixedDecimalRepresentation( x, digits % 10,
                                                                         moreDigits % 10 ) ) );
                }
            } );
        }
        break;
    }
    case 5:
    case 6: {
        bool isSigned = form == 6;
        long double x = 0;
        if ( Accepts( [&] {
                 x = isSigned ? InterpretSignedFloatingDecimalRepresentation( chars )
                              : InterpretUnsignedFloatingDecimalRepresentation( chars );
             } ) ) {
            FUZZ_CHECK( isSigned || !( x < 0 ) );
            Accepts( [&] {
                if ( isSigned ) {
                    InterpretSignedFloatingDecimalRepresentation(
                        AsChars( MakeSignedFloatingDecimalRepresentation(
                            x, 1 + digits % 3, moreDigits % 8, exponentDigits ) ) );
                } else {
                    InterpretUnsignedFloatingDecimalRepresentation(
                        AsChars( MakeUnsignedFloatingDecimalRepresentation(
                            x, 1 + digits % 3, moreDigits % 8, exponentDigits ) ) );
                }
            } );
        }
        break;
    }
    case 7: {
        bool is = IsNotANumberRepresentation( chars );
        double x = 0;
        FUZZ_CHECK( Accepts( [&] { x = InterpretNotANumberRepresentation( chars ); } ) == is );
        if ( is ) {
            FUZZ_CHECK( std::isnan( x ) );
            FUZZ_CHECK(
                IsNotANumberRepresentation( AsChars( MakeNotANumberRepresentation( x ) ) ) );
        }
        break;
    }
    case 8: {
        bool is = IsUnsignedInfinityRepresentation( chars );
        double x = 0;
        FUZZ_CHECK( Accepts( [&] { x = InterpretUnsignedInfinityRepresentation( chars ); } ) ==
                    is );
        if ( is ) {
            FUZZ_CHECK( SameValue( InterpretUnsignedInfinityRepresentation(
                                       AsChars( MakeUnsignedInfinityRepresentation( x ) ) ),
                                   x ) );
        }
        break;
    }
    default: {
        bool is = IsSignedInfinityRepresentation( chars );
        double x = 0;
        FUZZ_CHECK( Accepts( [&] { x = InterpretSignedInfinityRepresentation( chars ); } ) == is );
        if ( is ) {
            FUZZ_CHECK( SameValue( InterpretSignedInfinityRepresentation(
                                       AsChars( MakeSignedInfinityRepresentation( x ) ) ),
                                   x ) );
        }
        break;
    }
    }

    // The classic readers never throw and change nothing on failure.
    int i = 7;
    if ( !GetObjectFromString( text, i ) ) {
        FUZZ_CHECK( i == 7 );
    }
    unsigned long u = 7;
    if ( !GetObjectFromString( text, u ) ) {
        FUZZ_CHECK( u == 7 );
    }
    return 0;
}

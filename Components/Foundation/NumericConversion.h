// NumericConversion.h - checked numeric conversions and their exceptions.

#pragma once

#include <cmath>
#include <limits>
#include <type_traits>

#include "Foundation/Exceptions.h"

// A conversion that would lose the value; carries the unconverted value.
template <typename To, typename From>
class NumericConversionError : public BasicException {
public:
    explicit NumericConversionError( From value ) : m_value( value ) {}

    From Value() const { return m_value; }

private:
    From m_value;
};

template <typename To, typename From>
class ConversionLostNegative : public NumericConversionError<To, From> {
public:
    using NumericConversionError<To, From>::NumericConversionError;
};

template <typename To, typename From>
class ConversionLostHugePositive : public NumericConversionError<To, From> {
public:
    using NumericConversionError<To, From>::NumericConversionError;
};

template <typename To, typename From>
class ConversionLostNaN : public NumericConversionError<To, From> {
public:
    using NumericConversionError<To, From>::NumericConversionError;
};

// The guard against values above the largest value of To; the flags select the checks a pair of
// integer types needs, so conversions that cannot lose compile to nothing.
template <typename To,
          typename From,
          bool FromSigned = std::is_signed_v<From>,
          bool ToSigned = std::is_signed_v<To>,
          bool CanExceed = ( std::numeric_limits<From>::digits > std::numeric_limits<To>::digits )>
struct LossOfHugePositive {
    static void ThrowIfLost( From value ) {
        if constexpr ( CanExceed ) {
            using Wide = std::make_unsigned_t<std::common_type_t<From, To>>;
            if ( value > From( 0 ) && static_cast<Wide>( value ) > static_cast<Wide>( std::numeric_limits<To>::max() ) ) {
                throw ConversionLostHugePositive<To, From>( value );
            }
        }
    }
};

template <typename To, typename From>
struct LossOfNegative {
    static void ThrowIfLost( From value ) {
        if constexpr ( std::is_signed_v<From> && !std::is_signed_v<To> ) {
            if ( value < From( 0 ) ) {
                throw ConversionLostNegative<To, From>( value );
            }
        }
    }
};

// An integer conversion that gives the value unchanged or throws.
template <typename To, typename From>
To Narrow( From value ) {
    static_assert( std::is_integral_v<To> && std::is_integral_v<From> );
    LossOfNegative<To, From>::ThrowIfLost( value );
    LossOfHugePositive<To, From>::ThrowIfLost( value );
    return static_cast<To>( value );
}

// As Narrow, where the result must equal a known size.
template <typename To, typename From>
To Exact( From value ) {
    return Narrow<To>( value );
}

// A floating value to an integer type: NaN throws, out-of-range values saturate, the rest is
// truncated towards zero.
template <typename To>
To Nearby( double value ) {
    static_assert( std::is_integral_v<To> );
    if ( std::isnan( value ) ) {
        throw ConversionLostNaN<To, double>( value );
    }
    // Both bounds are powers of two (or zero), so they are exact as doubles.
    constexpr double lowest = static_cast<double>( std::numeric_limits<To>::min() );
    constexpr double aboveHighest = static_cast<double>( std::numeric_limits<To>::max() / 2 + 1 ) * 2.0;
    if ( value <= lowest ) {
        return std::numeric_limits<To>::min();
    }
    if ( value >= aboveHighest ) {
        return std::numeric_limits<To>::max();
    }
    return static_cast<To>( value );
}

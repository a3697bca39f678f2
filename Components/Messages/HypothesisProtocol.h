// HypothesisProtocol.h - the binary peer protocol and the codecs of its primitive field types.

#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "Foundation/BigEndian.h"
#include "Foundation/FieldCodecs.h"
#include "Foundation/NumericConversion.h"
#include "Foundation/Range.h"
#include "Foundation/Text.h"
#include "Network/DatagramLimits.h"

// A big-endian protocol of 32 bits: every integer, bool, count and length travels as 4 octets.
// Codecs write their fields in declaration order with no tags or padding.
struct HypothesisProtocol_1 {
    static constexpr unsigned kBits = 32;

    BigEndian Integer() const { return BigEndian( kBits ); }
};

// One octet through the 8-bit big-endian codec, for the fields that say so.
inline BigEndian const& OctetField() {
    static BigEndian const octet( 8 );
    return octet;
}

template <typename T>

requires( std::is_integral_v<T> &&
          !std::is_same_v<T, bool> ) struct FieldOperator<HypothesisProtocol_1, T> {
    static SplitRange<std::uint8_t*> Write( SplitRange<std::uint8_t*> buffer,
                                            HypothesisProtocol_1 const& protocol,
                                            T const& value ) {
        return FieldOperator<BigEndian, T>::Write( buffer, protocol.Integer(), value );
    }

    static SplitRange<std::uint8_t const*> Read( SplitRange<std::uint8_t const*> buffer,
                                                 HypothesisProtocol_1 const& protocol,
                                                 T& value ) {
        return FieldOperator<BigEndian, T>::Read( buffer, protocol.Integer(), value );
    }
};

// 1 or 0 in an integer; any nonzero value reads as true.
template <>
struct FieldOperator<HypothesisProtocol_1, bool> {
    static SplitRange<std::uint8_t*> Write( SplitRange<std::uint8_t*> buffer,
                                            HypothesisProtocol_1 const& protocol,
                                            bool const& value );
    static SplitRange<std::uint8_t const*> Read( SplitRange<std::uint8_t const*> buffer,
                                                 HypothesisProtocol_1 const& protocol,
                                                 bool& value );
};

template <>
struct FieldOperator<HypothesisProtocol_1, double> {
    static SplitRange<std::uint8_t*> Write( SplitRange<std::uint8_t*> buffer,
                                            HypothesisProtocol_1 const&,
                                            double const& value ) {
        return FieldOperator<IEC559DoubleFormat, double>::Write( buffer, IEC559DoubleFormat(),
                                                                 value );
    }

    static SplitRange<std::uint8_t const*> Read( SplitRange<std::uint8_t const*> buffer,
                                                 HypothesisProtocol_1 const&,
                                                 double& value ) {
        return FieldOperator<IEC559DoubleFormat, double>::Read( buffer, IEC559DoubleFormat(),
                                                                value );
    }
};

// A 4-octet byte count, then the bytes. A count larger than the input throws
// InputRangeTooSmall; bytes without room throw OutputRangeTooSmall.
template <>
struct FieldOperator<HypothesisProtocol_1, std::string> {
    static SplitRange<std::uint8_t*> Write( SplitRange<std::uint8_t*> buffer,
                                            HypothesisProtocol_1 const& protocol,
                                            std::string const& value );
    static SplitRange<std::uint8_t const*> Read( SplitRange<std::uint8_t const*> buffer,
                                                 HypothesisProtocol_1 const& protocol,
                                                 std::string& value );
};

// Written like a string; there is no reader, since a view cannot own what it reads.
template <>
struct FieldOperator<HypothesisProtocol_1, Text<UTF8>> {
    static SplitRange<std::uint8_t*> Write( SplitRange<std::uint8_t*> buffer,
                                            HypothesisProtocol_1 const& protocol,
                                            Text<UTF8> const& value );
};

// A view of a string's bytes as UTF-8 text, without copying.
Text<UTF8> MakeUTF8Text( std::string const& text );

// Octet ranges with length: as strings; the reader hands back a view into the input.
SplitRange<std::uint8_t*> WriteOctetRangeWithLength( SplitRange<std::uint8_t*> out,
                                                     Range<std::uint8_t const*> data );
SplitRange<std::uint8_t const*> ReadOctetRangeWithLength( SplitRange<std::uint8_t const*> in,
                                                          Range<std::uint8_t const*>& out );

// The fewest octets one element can take on the wire, so that a count read from a peer can be
// checked against the input before anything is allocated for it.
template <typename T>
constexpr std::size_t MinimumWireSize() {
    if constexpr ( std::is_same_v<T, std::uint8_t> ) {
        return 1;
    } else if constexpr ( std::is_arithmetic_v<T> ) {
        return sizeof( T ) > 4 ? sizeof( T ) : 4;
    } else {
        return 1;
    }
}

// Fails the read when count elements of at least minimum octets each cannot be in the input.
inline void CheckCountFitsInput( std::size_t count,
                                 std::size_t minimum,
                                 SplitRange<std::uint8_t const*> const& in ) {
    if ( count > in.Aft().size() / minimum ) {
        throw InputRangeTooSmall();
    }
}

// A 4-octet element count, then the elements; a byte vector carries one octet per element. A
// reader refuses a count of MAX_DATAGRAM_ON_STREAM_SIZE or more.
template <typename T, typename A>
struct FieldOperator<HypothesisProtocol_1, std::vector<T, A>> {
    static SplitRange<std::uint8_t*> Write( SplitRange<std::uint8_t*> buffer,
                                            HypothesisProtocol_1 const& protocol,
                                            std::vector<T, A> const& value ) {
        buffer = FieldOperator<HypothesisProtocol_1, std::uint64_t>::Write(
            buffer, protocol, std::uint64_t( value.size() ) );
        for ( T const& element : value ) {
            if constexpr ( std::is_same_v<T, std::uint8_t> ) {
                buffer =
                    FieldOperator<BigEndian, std::uint8_t>::Write( buffer, OctetField(), element );
            } else {
                buffer = FieldOperator<HypothesisProtocol_1, T>::Write( buffer, protocol, element );
            }
        }
        return buffer;
    }

    static SplitRange<std::uint8_t const*> Read( SplitRange<std::uint8_t const*> buffer,
                                                 HypothesisProtocol_1 const& protocol,
                                                 std::vector<T, A>& value ) {
        unsigned cnt = 0;
        buffer = FieldOperator<HypothesisProtocol_1, unsigned>::Read( buffer, protocol, cnt );
        KORVEL_ASSERT( cnt < MAX_DATAGRAM_ON_STREAM_SIZE );
        CheckCountFitsInput( cnt, MinimumWireSize<T>(), buffer );
        std::vector<T, A> elements;
        elements.reserve( cnt );
        for ( unsigned i = 0; i < cnt; ++i ) {
            T element{};
            if constexpr ( std::is_same_v<T, std::uint8_t> ) {
                buffer =
                    FieldOperator<BigEndian, std::uint8_t>::Read( buffer, OctetField(), element );
            } else {
                buffer = FieldOperator<HypothesisProtocol_1, T>::Read( buffer, protocol, element );
            }
            elements.push_back( std::move( element ) );
        }
        value = std::move( elements );
        return buffer;
    }
};

// Shorthands for codecs that write or read their fields one after another.
namespace HypothesisFields {

template <typename T>
SplitRange<std::uint8_t*> Put( SplitRange<std::uint8_t*> out,
                               HypothesisProtocol_1 const& protocol,
                               T const& value ) {
    return FieldOperator<HypothesisProtocol_1, T>::Write( out, protocol, value );
}

template <typename T>
SplitRange<std::uint8_t const*> Get( SplitRange<std::uint8_t const*> in,
                                     HypothesisProtocol_1 const& protocol,
                                     T& value ) {
    return FieldOperator<HypothesisProtocol_1, T>::Read( in, protocol, value );
}

template <typename T>
SplitRange<std::uint8_t*> Put( SplitRange<std::uint8_t*> out, T const& value ) {
    return Put( out, HypothesisProtocol_1(), value );
}

template <typename T>
SplitRange<std::uint8_t const*> Get( SplitRange<std::uint8_t const*> in, T& value ) {
    return Get( in, HypothesisProtocol_1(), value );
}

}  // namespace HypothesisFields

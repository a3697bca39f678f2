// HypothesisProtocol.cpp - the peer protocol's bool, string and octet-range codecs.

#include "Messages/HypothesisProtocol.h"

SplitRange<std::uint8_t*> FieldOperator<HypothesisProtocol_1, bool>::Write(
    SplitRange<std::uint8_t*> buffer, HypothesisProtocol_1 const& protocol, bool const& value ) {
    return FieldOperator<HypothesisProtocol_1, unsigned>::Write( buffer, protocol,
                                                                 value ? 1u : 0u );
}

SplitRange<std::uint8_t const*> FieldOperator<HypothesisProtocol_1, bool>::Read(
    SplitRange<std::uint8_t const*> buffer, HypothesisProtocol_1 const& protocol, bool& value ) {
    unsigned word = 0;
    buffer = FieldOperator<HypothesisProtocol_1, unsigned>::Read( buffer, protocol, word );
    value = word != 0;
    return buffer;
}

SplitRange<std::uint8_t*> WriteOctetRangeWithLength( SplitRange<std::uint8_t*> out,
                                                     Range<std::uint8_t const*> data ) {
    unsigned const size = Narrow<unsigned>( data.size() );
    out = FieldOperator<HypothesisProtocol_1, unsigned>::Write( out, HypothesisProtocol_1(), size );
    if ( data.size() > out.Aft().size() ) {
        throw OutputRangeTooSmall();
    }
    return out << data;
}

SplitRange<std::uint8_t const*> ReadOctetRangeWithLength( SplitRange<std::uint8_t const*> in,
                                                          Range<std::uint8_t const*>& out ) {
    unsigned size = 0;
    in = FieldOperator<HypothesisProtocol_1, unsigned>::Read( in, HypothesisProtocol_1(), size );
    auto [taken, rest] = Take( in, size );
    out = taken;
    return rest;
}

SplitRange<std::uint8_t*> FieldOperator<HypothesisProtocol_1, std::string>::Write(
    SplitRange<std::uint8_t*> buffer, HypothesisProtocol_1 const&, std::string const& value ) {
    return WriteOctetRangeWithLength( buffer, AsOctets( value ) );
}

SplitRange<std::uint8_t const*> FieldOperator<HypothesisProtocol_1, std::string>::Read(
    SplitRange<std::uint8_t const*> buffer, HypothesisProtocol_1 const&, std::string& value ) {
    Range<std::uint8_t const*> bytes;
    buffer = ReadOctetRangeWithLength( buffer, bytes );
    value.assign( reinterpret_cast<char const*>( bytes.begin() ), bytes.size() );
    return buffer;
}

SplitRange<std::uint8_t*> FieldOperator<HypothesisProtocol_1, Text<UTF8>>::Write(
    SplitRange<std::uint8_t*> buffer, HypothesisProtocol_1 const&, Text<UTF8> const& value ) {
    return WriteOctetRangeWithLength(
        buffer,
        Range<std::uint8_t const*>( reinterpret_cast<std::uint8_t const*>( value.begin() ),
                                    reinterpret_cast<std::uint8_t const*>( value.end() ) ) );
}

Text<UTF8> MakeUTF8Text( std::string const& text ) {
    auto const* units = reinterpret_cast<UTF8::Unit const*>( text.data() );
    return Text<UTF8>( Range<UTF8::Unit const*>( units, units + text.size() ) );
}

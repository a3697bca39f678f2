// MessageLabel.cpp - the label codecs.

#include "Messages/MessageLabel.h"

#include "Foundation/BigEndian.h"

namespace {

BigEndian const kShort( 16 );
BigEndian const kWord( 32 );

}  // namespace

SplitRange<std::uint8_t*> operator<<( SplitRange<std::uint8_t*> out,
                                      SimpleMessageLabel const& label ) {
    out = FieldOperator<BigEndian, unsigned short>::Write( out, kShort, 0 );
    out = FieldOperator<BigEndian, unsigned short>::Write( out, kShort, label.Version() );
    return FieldOperator<BigEndian, std::uint32_t>::Write( out, kWord, label.Code() );
}

SplitRange<std::uint8_t const*> operator>>( SplitRange<std::uint8_t const*> in,
                                            SimpleMessageLabel& label ) {
    unsigned short version = 0;
    in = FieldOperator<BigEndian, unsigned short>::Read( in, kShort, version );
    if ( version == 0 ) {
        in = FieldOperator<BigEndian, unsigned short>::Read( in, kShort, version );
    }
    std::uint32_t code = 0;
    in = FieldOperator<BigEndian, std::uint32_t>::Read( in, kWord, code );
    label = SimpleMessageLabel( version, code );
    return in;
}

SplitRange<std::uint8_t*> operator<<( SplitRange<std::uint8_t*> out, MessageLabel const& label ) {
    out = out << label.label;
    WriteSocketAddress( out, label.from.Address() );
    WriteSocketAddress( out, label.from.NATAddress() );
    WriteSocketAddress( out, label.to.Address() );
    WriteSocketAddress( out, label.to.NATAddress() );
    return out;
}

SplitRange<std::uint8_t const*> operator>>( SplitRange<std::uint8_t const*> in,
                                            MessageLabel& label ) {
    MessageLabel read;
    in = in >> read.label;
    SocketAddress const fromAddress = ReadSocketAddress( in );
    SocketAddress const fromNAT = ReadSocketAddress( in );
    SocketAddress const toAddress = ReadSocketAddress( in );
    SocketAddress const toNAT = ReadSocketAddress( in );
    read.from = ClientAddress( fromAddress, fromNAT );
    read.to = ClientAddress( toAddress, toNAT );
    label = read;
    return in;
}

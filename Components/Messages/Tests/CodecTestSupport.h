// CodecTestSupport.h - messages written to and read from bytes with their codec, and the octets a
// question's signature covers.

#pragma once

#include <gtest/gtest.h>

#include "MessageTestSupport.h"
#include "Messages/HypothesisProtocol.h"
#include "Messages/QueryMessage.h"

template <typename T>
Bytes Write( T const& value ) {
    Bytes buffer( MAX_DATAGRAM_ON_STREAM_SIZE );
    SplitRange<std::uint8_t*> out = FieldOperator<HypothesisProtocol_1, T>::Write(
        AllAsArray( buffer ), HypothesisProtocol_1(), value );
    buffer.resize( out.Fore().size() );
    return buffer;
}

// Expects the bytes read to the end.
template <typename T>
T Read( Bytes const& bytes ) {
    T value;
    SplitRange<std::uint8_t const*> in = FieldOperator<HypothesisProtocol_1, T>::Read(
        AllAsArray( bytes ), HypothesisProtocol_1(), value );
    EXPECT_TRUE( in.Aft().empty() );
    return value;
}

inline Bytes SignatureData( QueryMessage const& message ) {
    Bytes buffer( MAX_DATAGRAM_ON_STREAM_SIZE );
    SplitRange<std::uint8_t*> out( AllAsArray( buffer ) );
    message.WriteSignatureData( out );
    buffer.resize( out.Fore().size() );
    return buffer;
}

// MessageTestSupport.h - a recording endpoint and datagram builders for message tests.

#pragma once

#include <initializer_list>
#include <memory>
#include <vector>

#include "Messages/HypothesisProtocol.h"
#include "Messages/MessageLabel.h"
#include "Network/MessageEndpoint.h"

using Bytes = std::vector<std::uint8_t>;

// The parts one after the other.
inline Bytes Concat( std::initializer_list<Bytes> parts ) {
    Bytes all;
    for ( Bytes const& part : parts ) {
        all.insert( all.end(), part.begin(), part.end() );
    }
    return all;
}

// An endpoint that keeps what is sent and the destination it is given.
class RecordingEndpoint : public MessageEndpoint {
public:
    explicit RecordingEndpoint( ClientAddress const& sendAddress = ClientAddress() )
        : MessageEndpoint( sendAddress, ClientAddress() ) {}

    void Send( Range<std::uint8_t const*> data ) override {
        sent.emplace_back( data.begin(), data.end() );
    }

    void Shutdown() override {}

    void SetDestinationAddress( ClientAddress const& address ) override {
        ++destinationsSet;
        MessageEndpoint::SetDestinationAddress( address );
    }

    std::shared_ptr<MessageEndpoint> GetSharedEndpoint() override { return nullptr; }

    std::vector<Bytes> sent;
    int destinationsSet = 0;
};

// A datagram: the label, then the message with its codec.
template <typename T>
Bytes MakeDatagram( MessageLabel const& label, T const& message ) {
    Bytes buffer( MAX_DATAGRAM_ON_STREAM_SIZE );
    SplitRange<std::uint8_t*> out = SplitRange<std::uint8_t*>( AllAsArray( buffer ) ) << label;
    out = FieldOperator<HypothesisProtocol_1, T>::Write( out, HypothesisProtocol_1(), message );
    buffer.resize( out.Fore().size() );
    return buffer;
}

inline Bytes MakeDatagram( MessageLabel const& label, Bytes const& body ) {
    Bytes buffer( 256 );
    SplitRange<std::uint8_t*> out = SplitRange<std::uint8_t*>( AllAsArray( buffer ) ) << label;
    buffer.resize( out.Fore().size() );
    buffer.insert( buffer.end(), body.begin(), body.end() );
    return buffer;
}

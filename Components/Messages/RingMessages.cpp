// RingMessages.cpp - the ring maintenance codecs and the activity counters' wire form.

#include "Messages/RingMessages.h"

#include <array>
#include <tuple>
#include <type_traits>

namespace {

using HypothesisFields::Get;
using HypothesisFields::Put;

// The fields of the plain ring messages in wire order, for the writer and the reader alike.
template <typename Message>
auto Fields( Message& m ) {
    using Plain = std::remove_const_t<Message>;
    if constexpr ( std::is_same_v<Plain, AddNetConfigMessage> ) {
        return std::tie( m.ttl, m.node, m.index, m.address );
    } else if constexpr ( std::is_same_v<Plain, EndNetConfigMessage> ) {
        return std::tie( m.count, m.serverTime, m.sourceAddress );
    } else {
        static_assert( std::is_same_v<Plain, KeepAliveMessage> );
        return std::tie( m.ttl, m.initialTTL, m.hopsPerReport, m.hopsFromLeader, m.reverseFlag,
                         m.address );
    }
}

template <typename Message>
SplitRange<std::uint8_t*> WriteFields( SplitRange<std::uint8_t*> buffer, Message const& message ) {
    std::apply( [&]( auto const&... field ) { ( ( buffer = Put( buffer, field ) ), ... ); },
                Fields( message ) );
    return buffer;
}

// Reads into a copy, so that a refused message leaves the target as it was.
template <typename Message>
SplitRange<std::uint8_t const*> ReadFields( SplitRange<std::uint8_t const*> buffer,
                                            Message& message ) {
    Message read;
    std::apply( [&]( auto&... field ) { ( ( buffer = Get( buffer, field ) ), ... ); },
                Fields( read ) );
    message = read;
    return buffer;
}

// Identity block first, then the counters.
unsigned WireWord( unsigned position ) {
    return position < 10 ? ActivityCounters::kCounterCount + position : position - 10;
}

}  // namespace

SplitRange<std::uint8_t*> operator<<( SplitRange<std::uint8_t*> out,
                                      ActivityCounters const& counters ) {
    for ( unsigned position = 0; position < ActivityCounters::kWordCount; ++position ) {
        out = Put( out, counters.Get( WireWord( position ) ) );
    }
    return out;
}

SplitRange<std::uint8_t const*> operator>>( SplitRange<std::uint8_t const*> in,
                                            ActivityCounters& counters ) {
    std::array<std::uint32_t, ActivityCounters::kWordCount> words{};
    for ( unsigned position = 0; position < ActivityCounters::kWordCount; ++position ) {
        in = Get( in, words[WireWord( position )] );
    }
    for ( unsigned word = 0; word < ActivityCounters::kWordCount; ++word ) {
        counters.Set( word, words[word] );
    }
    return in;
}

SplitRange<std::uint8_t*> FieldOperator<HypothesisProtocol_1, SocketAddress>::Write(
    SplitRange<std::uint8_t*> buffer, HypothesisProtocol_1 const&, SocketAddress const& value ) {
    WriteSocketAddress( buffer, value );
    return buffer;
}

SplitRange<std::uint8_t const*> FieldOperator<HypothesisProtocol_1, SocketAddress>::Read(
    SplitRange<std::uint8_t const*> buffer, HypothesisProtocol_1 const&, SocketAddress& value ) {
    value = ReadSocketAddress( buffer );
    return buffer;
}

SplitRange<std::uint8_t*> FieldOperator<HypothesisProtocol_1, ClientAddress>::Write(
    SplitRange<std::uint8_t*> buffer, HypothesisProtocol_1 const&, ClientAddress const& value ) {
    WriteSocketAddress( buffer, value.Address() );
    WriteSocketAddress( buffer, value.NATAddress() );
    return buffer;
}

SplitRange<std::uint8_t const*> FieldOperator<HypothesisProtocol_1, ClientAddress>::Read(
    SplitRange<std::uint8_t const*> buffer, HypothesisProtocol_1 const&, ClientAddress& value ) {
    SocketAddress const address = ReadSocketAddress( buffer );
    SocketAddress const natAddress = ReadSocketAddress( buffer );
    value = ClientAddress( address, natAddress );
    return buffer;
}

LastReportMessage::LastReportMessage( AbsoluteTime registrationTime,
                                      ClientAddress address,
                                      ActivityCounters const& counters,
                                      Text<UTF8> hostName,
                                      unsigned databaseEpochHash,
                                      unsigned clientVersion,
                                      bool registeredWithTLS )
    : registrationTime( registrationTime ),
      address( std::move( address ) ),
      counters( counters ),
      hostName( reinterpret_cast<char const*>( hostName.begin() ), hostName.size() ),
      databaseEpochHash( databaseEpochHash ),
      clientVersion( clientVersion ),
      registeredWithTLS( registeredWithTLS ) {}

SplitRange<std::uint8_t*> FieldOperator<HypothesisProtocol_1, AddNetConfigMessage>::Write(
    SplitRange<std::uint8_t*> buffer,
    HypothesisProtocol_1 const&,
    AddNetConfigMessage const& message ) {
    return WriteFields( buffer, message );
}

SplitRange<std::uint8_t const*> FieldOperator<HypothesisProtocol_1, AddNetConfigMessage>::Read(
    SplitRange<std::uint8_t const*> buffer,
    HypothesisProtocol_1 const&,
    AddNetConfigMessage& message ) {
    return ReadFields( buffer, message );
}

SplitRange<std::uint8_t*> FieldOperator<HypothesisProtocol_1, EndNetConfigMessage>::Write(
    SplitRange<std::uint8_t*> buffer,
    HypothesisProtocol_1 const&,
    EndNetConfigMessage const& message ) {
    return WriteFields( buffer, message );
}

SplitRange<std::uint8_t const*> FieldOperator<HypothesisProtocol_1, EndNetConfigMessage>::Read(
    SplitRange<std::uint8_t const*> buffer,
    HypothesisProtocol_1 const&,
    EndNetConfigMessage& message ) {
    return ReadFields( buffer, message );
}

SplitRange<std::uint8_t*> FieldOperator<HypothesisProtocol_1, KeepAliveMessage>::Write(
    SplitRange<std::uint8_t*> buffer,
    HypothesisProtocol_1 const&,
    KeepAliveMessage const& message ) {
    return WriteFields( buffer, message );
}

SplitRange<std::uint8_t const*> FieldOperator<HypothesisProtocol_1, KeepAliveMessage>::Read(
    SplitRange<std::uint8_t const*> buffer,
    HypothesisProtocol_1 const&,
    KeepAliveMessage& message ) {
    return ReadFields( buffer, message );
}

SplitRange<std::uint8_t*> FieldOperator<HypothesisProtocol_1, LastReportMessage>::Write(
    SplitRange<std::uint8_t*> buffer,
    HypothesisProtocol_1 const&,
    LastReportMessage const& message ) {
    buffer = Put( buffer, message.address );
    buffer = Put( buffer, message.registrationTime );
    buffer = buffer << message.counters;
    buffer = Put( buffer, message.databaseEpochHash );
    buffer = Put( buffer, message.clientVersion );
    buffer = WriteOctetRangeWithLength( buffer, AsOctets( message.hostName ) );
    return Put( buffer, message.registeredWithTLS );
}

SplitRange<std::uint8_t const*> FieldOperator<HypothesisProtocol_1, LastReportMessage>::Read(
    SplitRange<std::uint8_t const*> buffer,
    HypothesisProtocol_1 const&,
    LastReportMessage& message ) {
    LastReportMessage read;
    buffer = Get( buffer, read.address );
    buffer = Get( buffer, read.registrationTime );
    buffer = buffer >> read.counters;
    buffer = Get( buffer, read.databaseEpochHash );
    buffer = Get( buffer, read.clientVersion );
    buffer = Get( buffer, read.hostName );
    // Older senders end the message after the host name.
    if ( !buffer.Aft().empty() ) {
        buffer = Get( buffer, read.registeredWithTLS );
    }
    message = read;
    return buffer;
}

// StringHashMessage.cpp - string hash and string retry codecs and log forms.

#include "Messages/StringHashMessage.h"

#include <cmath>

#include "Foundation/LogStream.h"

namespace {

using HypothesisFields::Get;
using HypothesisFields::Put;

SplitRange<std::uint8_t*> PutEntries( SplitRange<std::uint8_t*> out,
                                      HypothesisProtocol_1 const& protocol,
                                      std::vector<StringRetryMessage::Entry> const& entries ) {
    for ( StringRetryMessage::Entry const& entry : entries ) {
        out = Put( out, protocol, entry.first );
        out = Put( out, protocol, entry.second );
    }
    return out;
}

SplitRange<std::uint8_t const*> GetEntries( SplitRange<std::uint8_t const*> in,
                                            HypothesisProtocol_1 const& protocol,
                                            std::uint32_t count,
                                            std::vector<StringRetryMessage::Entry>& entries ) {
    for ( std::uint32_t i = 0; i < count; ++i ) {
        StringRetryMessage::Entry entry;
        in = Get( in, protocol, entry.first );
        in = Get( in, protocol, entry.second );
        entries.push_back( entry );
    }
    return in;
}

}  // namespace

LogStream& operator<<( LogStream& stream, EventID const& id ) {
    return stream << id.whatHash << " " << id.valueHash;
}

SplitRange<std::uint8_t*> FieldOperator<HypothesisProtocol_1, EventID>::Write(
    SplitRange<std::uint8_t*> buffer, HypothesisProtocol_1 const& protocol, EventID const& id ) {
    buffer = Put( buffer, protocol, id.whatHash );
    return Put( buffer, protocol, id.valueHash );
}

SplitRange<std::uint8_t const*> FieldOperator<HypothesisProtocol_1, EventID>::Read(
    SplitRange<std::uint8_t const*> buffer, HypothesisProtocol_1 const& protocol, EventID& id ) {
    EventID read;
    buffer = Get( buffer, protocol, read.whatHash );
    buffer = Get( buffer, protocol, read.valueHash );
    id = read;
    return buffer;
}

LogStream& operator<<( LogStream& stream, StringHashMessage const& message ) {
    stream << "string " << message.stringHash << " ttl=" << message.ttl
           << " tryReport=" << ( message.tryReport ? 1u : 0u );
    if ( message.parentHash != message.stringHash ) {
        stream << " (parent " << message.parentHash << ")";
    }
    return stream << " = \"" << message.text << "\"";
}

LogStream& operator<<( LogStream& stream, StringRetryMessage const& message ) {
    return stream << "retry strings ttl=" << message.ttl;
}

LogStream& operator<<( LogStream& stream, StringRetryMessageClear const& message ) {
    return stream << "retry strings ttl=" << message.ttl;
}

LogStream& operator<<( LogStream& stream, StringRetryMessageSigned const& message ) {
    return stream << "retry strings ttl=" << message.message.ttl;
}

SplitRange<std::uint8_t*> FieldOperator<HypothesisProtocol_1, StringHashMessage>::Write(
    SplitRange<std::uint8_t*> buffer,
    HypothesisProtocol_1 const& protocol,
    StringHashMessage const& message ) {
    buffer = Put( buffer, protocol, message.stringHash );
    buffer = Put( buffer, protocol, message.parentHash );
    buffer = Put( buffer, protocol, message.whatHash );
    buffer = Put( buffer, protocol, message.ttl );
    buffer = Put( buffer, protocol, message.tryReport );
    buffer = Put( buffer, protocol, message.pluralSet );
    return Put( buffer, protocol, message.text );
}

SplitRange<std::uint8_t const*> FieldOperator<HypothesisProtocol_1, StringHashMessage>::Read(
    SplitRange<std::uint8_t const*> buffer,
    HypothesisProtocol_1 const& protocol,
    StringHashMessage& message ) {
    StringHashMessage read;
    buffer = Get( buffer, protocol, read.stringHash );
    buffer = Get( buffer, protocol, read.parentHash );
    buffer = Get( buffer, protocol, read.whatHash );
    buffer = Get( buffer, protocol, read.ttl );
    buffer = Get( buffer, protocol, read.tryReport );
    buffer = Get( buffer, protocol, read.pluralSet );
    buffer = Get( buffer, protocol, read.text );
    message = std::move( read );
    return buffer;
}

SplitRange<std::uint8_t*> FieldOperator<HypothesisProtocol_1, StringRetryMessage>::Write(
    SplitRange<std::uint8_t*> buffer,
    HypothesisProtocol_1 const& protocol,
    StringRetryMessage const& message ) {
    buffer = Put( buffer, protocol, message.ttl );
    buffer = Put( buffer, protocol, std::uint64_t( message.first.size() ) );
    buffer = Put( buffer, protocol, std::uint64_t( message.second.size() ) );
    buffer = PutEntries( buffer, protocol, message.first );
    return PutEntries( buffer, protocol, message.second );
}

SplitRange<std::uint8_t const*> FieldOperator<HypothesisProtocol_1, StringRetryMessage>::Read(
    SplitRange<std::uint8_t const*> buffer,
    HypothesisProtocol_1 const& protocol,
    StringRetryMessage& message ) {
    StringRetryMessage read;
    std::uint32_t firstCount = 0, secondCount = 0;
    buffer = Get( buffer, protocol, read.ttl );
    buffer = Get( buffer, protocol, firstCount );
    buffer = Get( buffer, protocol, secondCount );
    buffer = GetEntries( buffer, protocol, firstCount, read.first );
    buffer = GetEntries( buffer, protocol, secondCount, read.second );
    message = std::move( read );
    return buffer;
}

SplitRange<std::uint8_t*> FieldOperator<HypothesisProtocol_1, StringRetryMessageClear>::Write(
    SplitRange<std::uint8_t*> buffer,
    HypothesisProtocol_1 const& protocol,
    StringRetryMessageClear const& message ) {
    return Put( buffer, protocol, message.ttl );
}

SplitRange<std::uint8_t const*> FieldOperator<HypothesisProtocol_1, StringRetryMessageClear>::Read(
    SplitRange<std::uint8_t const*> buffer,
    HypothesisProtocol_1 const& protocol,
    StringRetryMessageClear& message ) {
    return Get( buffer, protocol, message.ttl );
}

SplitRange<std::uint8_t*> FieldOperator<HypothesisProtocol_1, StringRetryMessageSigned>::Write(
    SplitRange<std::uint8_t*> buffer,
    HypothesisProtocol_1 const& protocol,
    StringRetryMessageSigned const& message ) {
    double const minutes = std::floor( ( message.expiry - AbsoluteTimeEpoch() ).Seconds() / 60 );
    if ( std::isnan( minutes ) ) {
        throw ConversionLostNaN<std::uint32_t, double>( minutes );
    }
    std::uint32_t const word = minutes < 0              ? 0
                               : minutes > 4294967295.0 ? 0xFFFFFFFF
                                                        : std::uint32_t( minutes );
    buffer = Put( buffer, protocol, message.message );
    return Put( buffer, protocol, word );
}

SplitRange<std::uint8_t const*> FieldOperator<HypothesisProtocol_1, StringRetryMessageSigned>::Read(
    SplitRange<std::uint8_t const*> buffer,
    HypothesisProtocol_1 const& protocol,
    StringRetryMessageSigned& message ) {
    StringRetryMessageSigned read;
    std::uint32_t minutes = 0;
    buffer = Get( buffer, protocol, read.message );
    buffer = Get( buffer, protocol, minutes );
    read.expiry = AbsoluteTimeEpoch() + TimeDifference( 60.0 * minutes );
    message = std::move( read );
    return buffer;
}

// RingMessages.h - the ring maintenance messages and the wire form of the activity counters.

#pragma once

#include <cstdint>
#include <string>

#include "Logging/ActivityCounters.h"
#include "Messages/HypothesisProtocol.h"
#include "Messages/TimeCodecs.h"
#include "Network/ClientAddress.h"

// 164 octets: the identity words 31 to 40 first, then the counters 0 to 30, each 4 octets
// big-endian. Reading fills the counters only when all 164 octets were there.
SplitRange<std::uint8_t*> operator<<( SplitRange<std::uint8_t*> out,
                                      ActivityCounters const& counters );
SplitRange<std::uint8_t const*> operator>>( SplitRange<std::uint8_t const*> in,
                                            ActivityCounters& counters );

template <>
struct FieldOperator<HypothesisProtocol_1, SocketAddress> {
    static SplitRange<std::uint8_t*> Write( SplitRange<std::uint8_t*> buffer,
                                            HypothesisProtocol_1 const&,
                                            SocketAddress const& value );
    static SplitRange<std::uint8_t const*> Read( SplitRange<std::uint8_t const*> buffer,
                                                 HypothesisProtocol_1 const&,
                                                 SocketAddress& value );
};

// The address, then the NAT address.
template <>
struct FieldOperator<HypothesisProtocol_1, ClientAddress> {
    static SplitRange<std::uint8_t*> Write( SplitRange<std::uint8_t*> buffer,
                                            HypothesisProtocol_1 const&,
                                            ClientAddress const& value );
    static SplitRange<std::uint8_t const*> Read( SplitRange<std::uint8_t const*> buffer,
                                                 HypothesisProtocol_1 const&,
                                                 ClientAddress& value );
};

// One address of the ring, with the hops it may still travel.
class AddNetConfigMessage {
public:
    AddNetConfigMessage() = default;

    AddNetConfigMessage( unsigned ttl, ClientAddress address, unsigned node, unsigned index )
        : ttl( ttl ), address( std::move( address ) ), node( node ), index( index ) {}

    unsigned ttl = 0;
    ClientAddress address;
    unsigned node = 0;
    unsigned index = 0;

    friend bool operator==( AddNetConfigMessage const&, AddNetConfigMessage const& ) = default;
};

// Closes the address list of a registration reply.
class EndNetConfigMessage {
public:
    EndNetConfigMessage() = default;

    EndNetConfigMessage( unsigned count, SocketAddress sourceAddress, AbsoluteTime serverTime )
        : count( count ), sourceAddress( std::move( sourceAddress ) ), serverTime( serverTime ) {}

    unsigned count = 0;
    SocketAddress sourceAddress;
    AbsoluteTime serverTime;

    friend bool operator==( EndNetConfigMessage const&, EndNetConfigMessage const& ) = default;
};

// A heartbeat along the ring.
class KeepAliveMessage {
public:
    unsigned ttl = 0;
    unsigned initialTTL = 0;
    unsigned hopsPerReport = 0;
    unsigned hopsFromLeader = 0;
    ClientAddress address;
    bool reverseFlag = false;

    friend bool operator==( KeepAliveMessage const&, KeepAliveMessage const& ) = default;
};

// The server's record of one agent's latest registration. Owns its host name.
class LastReportMessage {
public:
    LastReportMessage() = default;
    LastReportMessage( AbsoluteTime registrationTime,
                       ClientAddress address,
                       ActivityCounters const& counters,
                       Text<UTF8> hostName,
                       unsigned databaseEpochHash,
                       unsigned clientVersion,
                       bool registeredWithTLS );

    AbsoluteTime registrationTime;
    ClientAddress address;
    ActivityCounters counters;
    std::string hostName;
    unsigned databaseEpochHash = 0;
    unsigned clientVersion = 0;
    bool registeredWithTLS = false;

    Text<UTF8> HostName() const { return MakeUTF8Text( hostName ); }
};

// The numbers come before the address.
template <>
struct FieldOperator<HypothesisProtocol_1, AddNetConfigMessage> {
    static SplitRange<std::uint8_t*> Write( SplitRange<std::uint8_t*> buffer,
                                            HypothesisProtocol_1 const& protocol,
                                            AddNetConfigMessage const& message );
    static SplitRange<std::uint8_t const*> Read( SplitRange<std::uint8_t const*> buffer,
                                                 HypothesisProtocol_1 const& protocol,
                                                 AddNetConfigMessage& message );
};

// Count, server time, source address.
template <>
struct FieldOperator<HypothesisProtocol_1, EndNetConfigMessage> {
    static SplitRange<std::uint8_t*> Write( SplitRange<std::uint8_t*> buffer,
                                            HypothesisProtocol_1 const& protocol,
                                            EndNetConfigMessage const& message );
    static SplitRange<std::uint8_t const*> Read( SplitRange<std::uint8_t const*> buffer,
                                                 HypothesisProtocol_1 const& protocol,
                                                 EndNetConfigMessage& message );
};

// The four numbers, the flag, then the address.
template <>
struct FieldOperator<HypothesisProtocol_1, KeepAliveMessage> {
    static SplitRange<std::uint8_t*> Write( SplitRange<std::uint8_t*> buffer,
                                            HypothesisProtocol_1 const& protocol,
                                            KeepAliveMessage const& message );
    static SplitRange<std::uint8_t const*> Read( SplitRange<std::uint8_t const*> buffer,
                                                 HypothesisProtocol_1 const& protocol,
                                                 KeepAliveMessage& message );
};

// The address first, the time after it; the TLS flag at the end may be absent on reading.
template <>
struct FieldOperator<HypothesisProtocol_1, LastReportMessage> {
    static SplitRange<std::uint8_t*> Write( SplitRange<std::uint8_t*> buffer,
                                            HypothesisProtocol_1 const& protocol,
                                            LastReportMessage const& message );
    static SplitRange<std::uint8_t const*> Read( SplitRange<std::uint8_t const*> buffer,
                                                 HypothesisProtocol_1 const& protocol,
                                                 LastReportMessage& message );
};

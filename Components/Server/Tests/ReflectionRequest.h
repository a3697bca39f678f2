// ReflectionRequest.h - the request with which an agent asks the server for reflection.

#pragma once

#include <cstdint>
#include <string>

#include "Messages/MessageIntents.h"
#include "Messages/MessageLabel.h"
#include "Messages/RingMessages.h"

// The datagram an agent sends first on a new reflector connection, as the agents' acceptor builds
// it (without its frame length).
inline std::string ReflectionRequestDatagram( ClientAddress const& announced ) {
    std::uint8_t buffer[512];
    SplitRange<std::uint8_t*> out( Range<std::uint8_t*>( buffer, buffer + sizeof buffer ) );
    out = out << MessageLabel( SimpleMessageLabel( 1, NameOf<AddNetConfigMessage>(),
                                                   IntendedForHypothesisReporting() ),
                               announced, ClientAddress::LoopBack() );
    out = FieldOperator<HypothesisProtocol_1, AddNetConfigMessage>::Write(
        out, HypothesisProtocol_1(), AddNetConfigMessage( 1, announced, 0, 0 ) );
    return std::string( out.Fore().begin(), out.Fore().end() );
}

// HTTPSRequest.h - one HTTP request over a blocking TLS client connection, its answer handed out
// as raw bytes or parsed into a response, within a time-out.

#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>

#include "Foundation/Exceptions.h"
#include "Foundation/LogStream.h"
#include "Foundation/Range.h"
#include "HTTP/HTTPRequest.h"
#include "HTTP/HTTPResponse.h"
#include "Network/SSLPipe.h"
#include "Network/Socket.h"
#include "Runtime/StopInterface.h"
#include "Runtime/TimeDifference.h"

namespace HTTPSRequestDetail {

// The connect time-out: the caller's, but never more than this.
constexpr double kMaxConnectSeconds = 10;

}  // namespace HTTPSRequestDetail

// Sends the request and hands each piece of the answer to the receiver until it returns true,
// the peer closes, the time-out runs out or a failure occurs: 1, 2 or 0 as the connection's Send
// reports. Opens the connection when it is closed (within the caller's time-out, at most 10 s)
// and then closes it again afterwards. Connection is SSLClientConnection, or anything with its
// IsConnected(), Connect( TimeDifference ), Send( head, body, receiver, TimeDifference ) and
// Disconnect().
template <typename Connection>
unsigned MakeHTTPSRequestStream( Connection& connection,
                                 HTTPRequest& request,
                                 std::function<bool( Range<std::uint8_t const*> )> receiver,
                                 StopInterface&,
                                 TimeDifference timeout ) {
    try {
        bool opened = false;
        if ( !connection.IsConnected() ) {
            TimeDifference const connectTimeout(
                std::min( timeout.Seconds(), HTTPSRequestDetail::kMaxConnectSeconds ) );
            connection.Connect( connectTimeout );
            opened = true;
        }

        struct CloseOpened {
            Connection& connection;
            bool opened;

            ~CloseOpened() {
                if ( opened ) {
                    try {
                        connection.Disconnect();
                    } catch ( ... ) {
                    }
                }
            }
        } const close{ connection, opened };

        std::string const head = request.GetHTTPSHeader();
        int const result =
            connection.Send( AsOctets( head ), AsOctets( request.m_body ), receiver, timeout );
        return static_cast<unsigned>( result );
    } catch ( ConnectTimedOut const& e ) {
        KORVEL_LOG( 40, "HTTPSRequest timed out on connect: " << e.what() );
        return 2;
    } catch ( SSLHandshakeTimedOut const& e ) {
        KORVEL_LOG( 40, "HTTPSRequest timed out on SSL handshake: " << e.what() );
        return 2;
    } catch ( ... ) {
        KORVEL_LOG( 40, "HTTPSRequest failed: " << WhatOfCaughtException() );
        return 0;
    }
}

// The answer parsed into the response. 1 only when the response is complete by its framing (or
// the exchange was stopped); a peer that closes mid-response, or an answer that cannot be
// parsed, gives 0.
template <typename Connection>
unsigned MakeHTTPSRequest( Connection& connection,
                           HTTPRequest& request,
                           HTTPResponse& response,
                           StopInterface& stop,
                           TimeDifference timeout ) {
    bool stopped = false;
    bool refused = false;
    auto receiver = [&]( Range<std::uint8_t const*> piece ) {
        if ( stop.IsStopped() ) {
            stopped = true;
            return true;
        }
        try {
            response.Read( piece );
        } catch ( ... ) {
            KORVEL_LOG(
                40, "HTTPSRequest received an unreadable response: " << WhatOfCaughtException() );
            refused = true;
            return true;
        }
        return response.m_state == HTTPParser::ReadComplete;
    };
    unsigned const result = MakeHTTPSRequestStream( connection, request, receiver, stop, timeout );
    if ( result != 1 || stopped ) {
        return result;
    }
    if ( !refused && response.m_state != HTTPParser::ReadComplete ) {
        // The peer closed: that ends a body framed by the end of the connection, nothing else.
        try {
            response.ReadEndOfInput();
        } catch ( ... ) {
        }
    }
    if ( refused || response.m_state != HTTPParser::ReadComplete ) {
        KORVEL_LOG(
            40, "HTTPSRequest failed: incomplete response, state " << response.GetStateString() );
        return 0;
    }
    return 1;
}

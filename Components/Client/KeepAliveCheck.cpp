// KeepAliveCheck.cpp - one pass of the watch over the node's two peer links.

#include "Client/KeepAliveCheck.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Foundation/LogStream.h"
#include "Logging/ActivityCounters.h"

namespace {

// The whole seconds of a difference for the status line: a negative one as 0, a huge one capped.
std::uint32_t WholeSeconds( TimeDifference d ) {
    double const seconds = std::floor( d.Seconds() );
    if ( !( seconds > 0 ) ) {
        return 0;
    }
    if ( seconds >= static_cast<double>( std::numeric_limits<std::uint32_t>::max() ) ) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint32_t>( seconds );
}

void SetBits( std::uint32_t bits ) {
    TheActivityCounters()[ActivityCounters::UsingReflectionFlag].fetch_or( bits );
}

void ClearBits( std::uint32_t bits ) {
    TheActivityCounters()[ActivityCounters::UsingReflectionFlag].fetch_and( ~bits );
}

char const* OneOrZero( bool value ) {
    return value ? "1" : "0";
}

// The leader rule: both sides far from any leader and about equally so, or a reason to reflect.
bool BecomesLeader( KeepAliveState const& state, std::uint32_t n15, std::uint32_t hops ) {
    std::uint32_t const behind = state.hopsFromLeaderBehind;
    std::uint32_t const front = state.hopsFromLeaderInFront;
    bool const farAndEven =
        behind > n15 && front > n15 && ( front == behind || front == behind + 1 );
    return farAndEven || hops == 1;
}

struct Direction {
    bool backward;
    char const* slowText;
    char const* skipText;
};

constexpr Direction FORWARD{ false,
                             "SLOW LINK detected forwards, sending keepalive with hops from "
                             "leader set to ",
                             "Skipping sending of keepalive, because there is no forward peer "
                             "available." };
constexpr Direction BACKWARD{ true,
                              "SLOW LINK detected backwards, sending keepalive with hops from "
                              "leader set to ",
                              "Skipping sending of keepalive, because there is no backward peer "
                              "available." };

}  // namespace

KeepAliveState& TheKeepAliveState() {
    static KeepAliveState state;
    return state;
}

TimeDifference RunKeepAliveCheck( KeepAliveState& state,
                                  ReflectorFlags& flags,
                                  KeepAliveLinks& links,
                                  KeepAliveSettings const& settings,
                                  AbsoluteTime now,
                                  MonotonicTime mono ) {
    MonotonicTime const peer = links.LastPeerReceive();
    MonotonicTime const back = links.LastBackPeerReceive();
    TimeDifference const timeout = settings.peerReceiveTimeout;
    TimeDifference const interval = timeout / 3;
    std::uint32_t const n = settings.desiredNeighborhoodSize;
    std::uint32_t const n15 = static_cast<std::uint32_t>( 3ull * n / 2 );
    std::uint32_t const slow = static_cast<std::uint32_t>( 4ull * n );

    KORVEL_LOG( 50, "LeaderFlag= " << ( flags.Leader() ? "true" : "false" )
                                   << " Time since lastPeerReceive: " << WholeSeconds( mono - peer )
                                   << " and lastBackPeerReceive: " << WholeSeconds( mono - back )
                                   << " hflF=" << state.hopsFromLeaderInFront
                                   << " hflB=" << state.hopsFromLeaderBehind
                                   << " FwdWouldRef= " << OneOrZero( state.forwardWouldReflect )
                                   << " BackWouldRef= " << OneOrZero( state.backwardWouldReflect )
                                   << std::endl );

    bool reflect = false;
    if ( mono - peer > settings.trueReflectorInterval ) {
        state.hopsFromLeaderBehind = 0;
        flags.SetBackward( true );
        SetBits( ReflectionBits::PEER_SIDE_SILENT );
        reflect = true;
    } else {
        flags.SetBackward( false );
        ClearBits( ReflectionBits::BACKWARD_SLOW_LINK | ReflectionBits::PEER_SIDE_SILENT );
    }
    if ( mono - back > settings.trueReflectorInterval ) {
        state.hopsFromLeaderInFront = 0;
        flags.SetForward( true );
        SetBits( ReflectionBits::BACK_PEER_SIDE_SILENT );
        reflect = true;
    } else {
        flags.SetForward( false );
        ClearBits( ReflectionBits::FORWARD_SLOW_LINK | ReflectionBits::BACK_PEER_SIDE_SILENT );
    }

    if ( state.hopsFromLeaderBehind == slow || state.hopsFromLeaderBehind == slow + 1 ) {
        KORVEL_LOG( 10, "peer behind has detected a SLOW LINK" << std::endl );
        flags.SetBackward( true );
        SetBits( ReflectionBits::BACKWARD_SLOW_LINK );
        reflect = true;
    }
    if ( state.hopsFromLeaderInFront == slow || state.hopsFromLeaderInFront == slow + 1 ) {
        KORVEL_LOG( 10, "peer ahead has detected a SLOW LINK" << std::endl );
        flags.SetForward( true );
        SetBits( ReflectionBits::FORWARD_SLOW_LINK );
        reflect = true;
    }

    if ( state.forwardWouldReflect ) {
        KORVEL_LOG( 10, "send kam would reflect to peer ahead" << std::endl );
        reflect = true;
    }
    if ( state.backwardWouldReflect ) {
        KORVEL_LOG( 10, "send kam would reflect to peer behind" << std::endl );
        reflect = true;
    }
    if ( !links.HasPeer( false ) ) {
        KORVEL_LOG( 10, "No current forward peer, set true reflector flag" << std::endl );
        reflect = true;
    }
    if ( !links.HasPeer( true ) ) {
        KORVEL_LOG( 10, "No current backward peer, set true reflector flag" << std::endl );
        reflect = true;
    }

    // The node passes on the count of the side opposite the one it sends to.
    auto const sendKeepAlive = [&]( Direction const& direction, AbsoluteTime& last,
                                    bool& wouldReflect ) {
        if ( now - last < interval ) {
            return;
        }
        std::uint32_t hops = reflect ? 1
                                     : ( direction.backward ? state.hopsFromLeaderInFront
                                                            : state.hopsFromLeaderBehind );
        if ( BecomesLeader( state, n15, hops ) ) {
            KORVEL_LOG( 10, "Set leader flag: HopsFromLeaderInFront="
                                << state.hopsFromLeaderInFront << " hopsFromLeaderBehind="
                                << state.hopsFromLeaderBehind << std::endl );
            flags.SetLeader( true );
            SetBits( ReflectionBits::LEADER );
            hops = 1;
        }
        bool const hasPeer = links.HasPeer( direction.backward );
        if ( hasPeer && links.IsPeerOnSlowLink( direction.backward, now ) ) {
            hops = slow;
            KORVEL_LOG( 10, direction.slowText << hops << std::endl );
            if ( direction.backward ) {
                flags.SetBackward( true );
                SetBits( ReflectionBits::BACKWARD_SLOW_LINK );
            } else {
                flags.SetForward( true );
                SetBits( ReflectionBits::FORWARD_SLOW_LINK );
            }
        }
        KeepAliveMessage message;
        message.ttl = 1;
        message.initialTTL = 2;
        message.hopsPerReport = 3;
        message.hopsFromLeader = hops;
        message.address = links.OwnAddress();
        message.reverseFlag = direction.backward;
        if ( !hasPeer ) {
            KORVEL_LOG( 50, direction.skipText << std::endl );
            wouldReflect = true;
        } else {
            links.SendToPeerOnly( message, wouldReflect, direction.backward );
        }
        last = now;
    };
    sendKeepAlive( FORWARD, state.lastForwardKeepAlive, state.forwardWouldReflect );
    sendKeepAlive( BACKWARD, state.lastBackwardKeepAlive, state.backwardWouldReflect );

    if ( !reflect &&
         ( state.hopsFromLeaderBehind < n / 2 || state.hopsFromLeaderInFront < n / 2 ) ) {
        KORVEL_LOG( 10, "Clear leader flag: HopsFromLeaderInFront="
                            << state.hopsFromLeaderInFront << " hopsFromLeaderBehind="
                            << state.hopsFromLeaderBehind << std::endl );
        flags.SetLeader( false );
        ClearBits( ReflectionBits::LEADER );
    }

    TimeDifference const floor( 0.3 );
    TimeDifference delay = std::max( floor, interval );
    bool const timedOut = mono - peer >= timeout || mono - back >= timeout;
    if ( timedOut || settings.forceListen ) {
        KORVEL_LOG( 10, ( timedOut ? "KeepAlive timed out... " : "ForceListen... " )
                            << "Connect reflector." << std::endl );
        if ( links.CanConnectReflector() ) {
            try {
                links.ConnectReflector();
            } catch ( ... ) {
                KORVEL_LOG(
                    0, "KeepAlive timed out... but failed to connect reflector." << std::endl );
            }
        } else {
            KORVEL_LOG( 10,
                        "KeepAlive timed out, but sending is blocked, or CA pump is stopped, "
                        "so don't connect reflector."
                            << std::endl );
        }
        if ( interval > TimeDifference( 1 ) ) {
            delay = TimeDifference( 1 );
        }
    }
    KORVEL_LOG( 90, "schedule next keepalive check for now + "
                        << static_cast<long long>( std::llround( delay.Seconds() * 1000 ) ) << "ms"
                        << std::endl );
    return delay;
}

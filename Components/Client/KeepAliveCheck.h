// KeepAliveCheck.h - the periodic watch over the node's two peer links: reflector and leader
// flags, the node's own keep-alives and the reflector connection.

#pragma once

#include <cstdint>

#include "Client/ReflectorFlags.h"
#include "Messages/RingMessages.h"
#include "Runtime/AbsoluteTime.h"
#include "Runtime/MonotonicTime.h"
#include "Runtime/TimeDifference.h"

// What the node knows of its ring from keep-alives. Process-wide so that it outlives a client
// run; touched only on the thread that runs the node-processing schedule.
struct KeepAliveState {
    // Hops from the leader on either side, as the last keep-alive from that side said, plus one.
    std::uint32_t hopsFromLeaderInFront = 0;
    std::uint32_t hopsFromLeaderBehind = 0;
    // The last keep-alive towards that side found no peer to take it.
    bool forwardWouldReflect = false;
    bool backwardWouldReflect = false;
    AbsoluteTime lastForwardKeepAlive;
    AbsoluteTime lastBackwardKeepAlive;
};

KeepAliveState& TheKeepAliveState();

// What the check reads and drives of the running client: the acceptor's receive times, the
// topology's current peers, the network configuration and the node's output.
class KeepAliveLinks {
public:
    virtual ~KeepAliveLinks() = default;

    virtual MonotonicTime LastPeerReceive() const = 0;
    virtual MonotonicTime LastBackPeerReceive() const = 0;
    // Whether the topology has a current peer on that side.
    virtual bool HasPeer( bool backward ) const = 0;
    virtual bool IsPeerOnSlowLink( bool backward, AbsoluteTime now ) const = 0;
    virtual ClientAddress OwnAddress() const = 0;
    // dropped is set when the topology dropped the message instead of handing it to a peer.
    virtual void SendToPeerOnly( KeepAliveMessage const& message,
                                 bool& dropped,
                                 bool backward ) = 0;
    // The accepting pump runs and the schedule is not blocked.
    virtual bool CanConnectReflector() const = 0;
    virtual void ConnectReflector() = 0;
};

struct KeepAliveSettings {
    TimeDifference peerReceiveTimeout{ 10 };
    TimeDifference trueReflectorInterval{ 30 };
    std::uint32_t desiredNeighborhoodSize = 100;
    bool forceListen = false;
};

// Bits of the reflection activity counter that the check owns.
namespace ReflectionBits {
constexpr std::uint32_t BACKWARD_SLOW_LINK = 0x4;
constexpr std::uint32_t FORWARD_SLOW_LINK = 0x8;
constexpr std::uint32_t LEADER = 0x10;
constexpr std::uint32_t PEER_SIDE_SILENT = 0x40;
constexpr std::uint32_t BACK_PEER_SIDE_SILENT = 0x80;
}  // namespace ReflectionBits

// One pass of the check at the given wall-clock and monotonic times; returns the delay to the
// next pass. A failure of the links passes to the caller, except that of connecting a reflector,
// which is logged.
TimeDifference RunKeepAliveCheck( KeepAliveState& state,
                                  ReflectorFlags& flags,
                                  KeepAliveLinks& links,
                                  KeepAliveSettings const& settings,
                                  AbsoluteTime now,
                                  MonotonicTime mono );

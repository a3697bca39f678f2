// KeepAliveCheckTest.cpp - the keep-alive check's flags, hop counts, cadence and reflector
// decisions over simulated links.

#include "Client/KeepAliveCheck.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Logging/ActivityCounters.h"
#include "TestSupport/CapturedLog.h"

namespace {

struct Sent {
    KeepAliveMessage message;
    bool backward;
};

// Two peer links whose receive times, peers and slow marks a test sets.
class SimulatedLinks : public KeepAliveLinks {
public:
    MonotonicTime LastPeerReceive() const override { return peerReceive; }

    MonotonicTime LastBackPeerReceive() const override { return backReceive; }

    bool HasPeer( bool backward ) const override { return backward ? backPeer : forwardPeer; }

    bool IsPeerOnSlowLink( bool backward, AbsoluteTime ) const override {
        return backward ? backSlow : forwardSlow;
    }

    ClientAddress OwnAddress() const override { return ClientAddress(); }

    void SendToPeerOnly( KeepAliveMessage const& message, bool& dropped, bool backward ) override {
        sent.push_back( { message, backward } );
        dropped = dropAll;
    }

    bool CanConnectReflector() const override { return canConnect; }

    void ConnectReflector() override {
        ++reflectorConnects;
        if ( failConnect ) {
            throw std::runtime_error( "refused" );
        }
    }

    MonotonicTime peerReceive;
    MonotonicTime backReceive;
    bool forwardPeer = true;
    bool backPeer = true;
    bool forwardSlow = false;
    bool backSlow = false;
    bool dropAll = false;
    bool canConnect = true;
    bool failConnect = false;
    int reflectorConnects = 0;
    std::vector<Sent> sent;
};

std::uint32_t ReflectionBitsNow() {
    return TheActivityCounters().Get( ActivityCounters::UsingReflectionFlag );
}

}  // namespace

class KeepAliveCheckTest : public ::testing::Test {
protected:
    KeepAliveCheckTest() { TheActivityCounters().Set( ActivityCounters::UsingReflectionFlag, 0 ); }

    // A pass at the given offset from the start, both links heard from just now unless set.
    TimeDifference Pass( double at ) {
        return RunKeepAliveCheck( state, flags, links, settings, AbsoluteTime( 1000 + at ),
                                  MonotonicTime( 500 + at ) );
    }

    void HeardNow( double at ) {
        links.peerReceive = MonotonicTime( 500 + at );
        links.backReceive = MonotonicTime( 500 + at );
    }

    CapturedLog log;
    KeepAliveState state;
    ReflectorFlags flags;
    SimulatedLinks links;
    KeepAliveSettings settings;
};

TEST_F( KeepAliveCheckTest, KeepAlivesGoOutEveryThirdOfTheTimeoutOnEachSide ) {
    state.hopsFromLeaderBehind = 60;
    state.hopsFromLeaderInFront = 70;
    HeardNow( 0 );
    TimeDifference const delay = Pass( 0 );
    EXPECT_NEAR( 10.0 / 3, delay.Seconds(), 1e-9 );
    EXPECT_TRUE( log.Contains( "schedule next keepalive check for now + 3333ms" ) );
    ASSERT_EQ( 2u, links.sent.size() );
    // Each side gets the count of the other side.
    KeepAliveMessage forward;
    forward.ttl = 1;
    forward.initialTTL = 2;
    forward.hopsPerReport = 3;
    forward.hopsFromLeader = 60;
    EXPECT_EQ( forward, links.sent[0].message );
    EXPECT_FALSE( links.sent[0].backward );
    KeepAliveMessage backward = forward;
    backward.hopsFromLeader = 70;
    backward.reverseFlag = true;
    EXPECT_EQ( backward, links.sent[1].message );
    EXPECT_TRUE( links.sent[1].backward );
    EXPECT_FALSE( flags.Leader() );
    EXPECT_EQ( 0, links.reflectorConnects );

    // Not yet a third of the time-out later: nothing goes out.
    HeardNow( 3 );
    Pass( 3 );
    EXPECT_EQ( 2u, links.sent.size() );
    HeardNow( 3.34 );
    Pass( 3.34 );
    EXPECT_EQ( 4u, links.sent.size() );
}

TEST_F( KeepAliveCheckTest, TheNextCheckComesSoonerWhileReflectingButNeverUnderAThirdSecond ) {
    struct Case {
        double timeout;
        double silentFor;
        bool forceListen;
        double delay;
    } const cases[] = {
        { 10, 0, false, 10.0 / 3 },  // quiet: a third of the time-out
        { 10, 10, false, 1 },        // a side timed out
        { 10, 0, true, 1 },          // listening for reflection is forced
        { 0.6, 0, false, 0.3 },      // a third of the time-out is 0.2 s
        { 0.6, 5, false, 0.3 },
        { 2.4, 5, false, 0.8 },  // a third of the time-out under 1 s is kept
    };

    for ( Case const& c : cases ) {
        SCOPED_TRACE( std::to_string( c.timeout ) + " " + std::to_string( c.silentFor ) );
        settings.peerReceiveTimeout = TimeDifference( c.timeout );
        settings.forceListen = c.forceListen;
        HeardNow( -c.silentFor );
        EXPECT_NEAR( c.delay, Pass( 0 ).Seconds(), 1e-9 );
    }
}

TEST_F( KeepAliveCheckTest, WithoutAPeerAheadTheNodeReflectsAndLeads ) {
    links.forwardPeer = false;
    state.hopsFromLeaderBehind = 60;
    state.hopsFromLeaderInFront = 70;
    HeardNow( 0 );
    Pass( 0 );
    EXPECT_TRUE( log.Contains( "No current forward peer, set true reflector flag" ) );
    EXPECT_TRUE( log.Contains(
        "Skipping sending of keepalive, because there is no forward peer available." ) );
    EXPECT_TRUE( state.forwardWouldReflect );
    // Only the peer behind hears from the node, and with hop count 1.
    ASSERT_EQ( 1u, links.sent.size() );
    EXPECT_TRUE( links.sent[0].backward );
    EXPECT_EQ( 1u, links.sent[0].message.hopsFromLeader );
    EXPECT_TRUE( flags.Leader() );
    EXPECT_EQ( ReflectionBits::LEADER, ReflectionBitsNow() & ReflectionBits::LEADER );

    // The peer returns: the would-reflect mark keeps the node leading until a send gets through.
    links.forwardPeer = true;
    HeardNow( 4 );
    Pass( 4 );
    EXPECT_TRUE( log.Contains( "send kam would reflect to peer ahead" ) );
    ASSERT_EQ( 3u, links.sent.size() );
    EXPECT_EQ( 1u, links.sent[1].message.hopsFromLeader );
    EXPECT_FALSE( state.forwardWouldReflect );
    EXPECT_TRUE( flags.Leader() );
}

TEST_F( KeepAliveCheckTest, LeadershipFollowsTheHopCountsOnBothSides ) {
    struct Case {
        std::uint32_t behind;
        std::uint32_t inFront;
        bool leaderBefore;
        bool leaderAfter;
    } const cases[] = {
        { 151, 152, false, true },  // both past 1.5 N and nearly equal
        { 151, 151, false, true },
        { 150, 151, false, false },  // 1.5 N itself is not past it
        { 151, 153, false, false },  // not nearly equal
        { 152, 151, false, false },
        { 49, 120, true, false },  // under N / 2 on one side, no reason to reflect
        { 50, 50, true, true },
    };

    for ( Case const& c : cases ) {
        SCOPED_TRACE( std::to_string( c.behind ) + " " + std::to_string( c.inFront ) );
        state = KeepAliveState();
        state.hopsFromLeaderBehind = c.behind;
        state.hopsFromLeaderInFront = c.inFront;
        flags.SetLeader( c.leaderBefore );
        links.sent.clear();
        log.Clear();
        HeardNow( 0 );
        Pass( 0 );
        EXPECT_EQ( c.leaderAfter, flags.Leader() );
        ASSERT_EQ( 2u, links.sent.size() );
        if ( c.leaderAfter && !c.leaderBefore ) {
            EXPECT_TRUE( log.Contains(
                "Set leader flag: HopsFromLeaderInFront=" + std::to_string( c.inFront ) +
                " hopsFromLeaderBehind=" + std::to_string( c.behind ) ) );
            EXPECT_EQ( 1u, links.sent[0].message.hopsFromLeader );
            EXPECT_EQ( 1u, links.sent[1].message.hopsFromLeader );
        }
        if ( !c.leaderAfter && c.leaderBefore ) {
            EXPECT_TRUE( log.Contains( "Clear leader flag: HopsFromLeaderInFront=" ) );
        }
    }
}

TEST_F( KeepAliveCheckTest, SlowLinksAreAnnouncedAndHonouredPerDirection ) {
    // The peer behind announced a slow link (4 N, stored as 4 N + 1).
    state.hopsFromLeaderBehind = 401;
    state.hopsFromLeaderInFront = 100;
    HeardNow( 0 );
    Pass( 0 );
    EXPECT_TRUE( log.Contains( "peer behind has detected a SLOW LINK" ) );
    EXPECT_TRUE( flags.Backward() );
    EXPECT_FALSE( flags.Forward() );
    EXPECT_EQ( ReflectionBits::BACKWARD_SLOW_LINK, ReflectionBitsNow() & 0xC );

    // This node finds its link ahead slow: it announces 4 N forwards.
    state = KeepAliveState();
    state.hopsFromLeaderBehind = 100;
    state.hopsFromLeaderInFront = 100;
    links.forwardSlow = true;
    links.sent.clear();
    Pass( 0 );
    ASSERT_EQ( 2u, links.sent.size() );
    EXPECT_EQ( 400u, links.sent[0].message.hopsFromLeader );
    EXPECT_EQ( 100u, links.sent[1].message.hopsFromLeader );
    EXPECT_TRUE(
        log.Contains( "SLOW LINK detected forwards, sending keepalive with hops from leader set "
                      "to 400" ) );
    EXPECT_TRUE( flags.Forward() );
    // The earlier backward mark went with the link that no longer reports slow.
    EXPECT_FALSE( flags.Backward() );
    EXPECT_EQ( ReflectionBits::FORWARD_SLOW_LINK, ReflectionBitsNow() & 0xC );
}

TEST_F( KeepAliveCheckTest, SilentSidesDropTheirCountsAndConnectAReflector ) {
    state.hopsFromLeaderBehind = 100;
    state.hopsFromLeaderInFront = 100;
    links.peerReceive = MonotonicTime( 500 - 31 );
    links.backReceive = MonotonicTime( 500 );
    Pass( 0 );
    EXPECT_EQ( 0u, state.hopsFromLeaderBehind );
    EXPECT_EQ( 100u, state.hopsFromLeaderInFront );
    EXPECT_TRUE( flags.Backward() );
    EXPECT_FALSE( flags.Forward() );
    EXPECT_EQ( ReflectionBits::PEER_SIDE_SILENT, ReflectionBitsNow() & 0xC0 );
    EXPECT_TRUE( flags.Leader() );
    EXPECT_EQ( 1, links.reflectorConnects );
    EXPECT_TRUE( log.Contains( "KeepAlive timed out... Connect reflector." ) );
    EXPECT_TRUE(
        log.Contains( "LeaderFlag= false Time since lastPeerReceive: 31 and "
                      "lastBackPeerReceive: 0 hflF=100 hflB=100 FwdWouldRef= 0 "
                      "BackWouldRef= 0" ) );

    // The back-peer side goes silent too; the reflector cannot be connected now.
    links.backReceive = MonotonicTime( 500 - 40 );
    links.canConnect = false;
    log.Clear();
    Pass( 1 );
    EXPECT_EQ( 0u, state.hopsFromLeaderInFront );
    EXPECT_TRUE( flags.Forward() );
    EXPECT_EQ( 0xC0u, ReflectionBitsNow() & 0xC0 );
    EXPECT_EQ( 1, links.reflectorConnects );
    EXPECT_TRUE(
        log.Contains( "KeepAlive timed out, but sending is blocked, or CA pump is "
                      "stopped, so don't connect reflector." ) );

    // A failed connection is logged as an error; the check goes on.
    links.canConnect = true;
    links.failConnect = true;
    settings.forceListen = true;
    links.peerReceive = MonotonicTime( 502 );
    links.backReceive = MonotonicTime( 502 );
    log.Clear();
    EXPECT_NEAR( 1, Pass( 2 ).Seconds(), 1e-9 );
    EXPECT_TRUE( log.Contains( "ForceListen... Connect reflector." ) );
    auto const statements = log.Statements();
    bool failedAtZero = false;
    for ( auto const& s : statements ) {
        failedAtZero |=
            s.level == 0 &&
            s.text.find( "KeepAlive timed out... but failed to connect reflector." ) == 0;
    }
    EXPECT_TRUE( failedAtZero );
    EXPECT_FALSE( flags.Backward() );
    EXPECT_EQ( 0u, ReflectionBitsNow() & 0xC0 );
}

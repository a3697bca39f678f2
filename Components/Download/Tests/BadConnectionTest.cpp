// BadConnectionTest.cpp - uptimes and arrival times of the unreliable-link model, draw by draw.

#include "Download/BadConnection.h"

#include <cmath>

#include <gtest/gtest.h>

#include "Runtime/Pseudorandomizer.h"

namespace {

Pseudorandomizer Seeded( unsigned seed ) {
    Pseudorandomizer random;
    random.Reset( seed );
    return random;
}

BadConnection Link( double loss, double duplication, double delay, BadUptime uptime ) {
    return BadConnection{ loss, duplication, TimeDifference( delay ), uptime };
}

BadUptime AlwaysUp() {
    return BadUptime( BadUptimeBehavior{ 1, 10 }, true, AbsoluteTime( 0 ) );
}

}  // namespace

TEST( BadConnectionTest, UptimeChangesDrawByDraw ) {
    Pseudorandomizer random = Seeded( 5 );
    Pseudorandomizer mirror = Seeded( 5 );
    BadUptime uptime( BadUptimeBehavior{ 0.25, 10 }, true, AbsoluteTime( 100 ) );
    EXPECT_FALSE( uptime.Up( AbsoluteTime( 99 ), random ) );  // before start: the opposite

    // Asked long after, it makes every change in between, each with its own length: up periods
    // of mean 10, down periods of mean 10 × 0.75 / 0.25 = 30.
    bool const up = uptime.Up( AbsoluteTime( 1000 ), random );
    double change = 100;
    bool expectedUp = false;
    while ( 1000 >= change ) {
        expectedUp = !expectedUp;
        change += -std::log( mirror.UniformFraction() ) * ( expectedUp ? 10 : 30 );
    }
    EXPECT_EQ( up, expectedUp );
    EXPECT_DOUBLE_EQ( uptime.NextChange().Seconds(), change );
    EXPECT_EQ( random.GetWord(), mirror.GetWord() );

    // Up all the time: the down periods have mean 0.
    BadUptime always = AlwaysUp();
    for ( double t = 0; t < 1000; t += 7 ) {
        EXPECT_TRUE( always.Up( AbsoluteTime( t ), random ) );
    }
}

TEST( BadConnectionTest, CopiesLossAndDuplication ) {
    Pseudorandomizer random = Seeded( 9 );
    BadConnection clean = Link( 0.5, 0, 2, AlwaysUp() );
    for ( int i = 0; i < 50; ++i ) {
        // Not lossy: loss is not drawn, and one copy arrives.
        std::vector<AbsoluteTime> const times =
            clean.MessageTimes( AbsoluteTime( i ), random, false );
        ASSERT_EQ( times.size(), 1u );
        EXPECT_GE( times[0], AbsoluteTime( i ) );
    }

    BadConnection lossy = Link( 0.5, 1, 2, AlwaysUp() );
    std::size_t lost = 0, copies = 0;
    for ( int i = 0; i < 2000; ++i ) {
        std::vector<AbsoluteTime> const times =
            lossy.MessageTimes( AbsoluteTime( i ), random, true );
        lost += times.empty() ? 1 : 0;
        copies += times.size();
        EXPECT_TRUE( std::is_sorted( times.begin(), times.end() ) );
    }
    // About half lost; the rest arrive twice on average.
    EXPECT_NEAR( double( lost ) / 2000, 0.5, 0.05 );
    EXPECT_NEAR( double( copies ) / double( 2000 - lost ), 2, 0.2 );
}

TEST( BadConnectionTest, TwoLinksInARow ) {
    Pseudorandomizer random = Seeded( 3 );
    // The first link is down until its first change: the second is not asked.
    BadConnection down =
        Link( 0, 0, 1, BadUptime( BadUptimeBehavior{ 1, 10 }, true, AbsoluteTime( 50 ) ) );
    BadConnection second =
        Link( 0, 0, 1, BadUptime( BadUptimeBehavior{ 0.5, 10 }, true, AbsoluteTime( 0 ) ) );
    EXPECT_TRUE( MessageTimes( down, second, AbsoluteTime( 10 ), random, true ).empty() );
    EXPECT_EQ( second.uptime.NextChange(), AbsoluteTime( 0 ) );

    BadConnection a = Link( 0, 0, 1, AlwaysUp() );
    BadConnection b = Link( 0, 0, 3, AlwaysUp() );
    Pseudorandomizer mirror = random;
    std::vector<AbsoluteTime> const times = MessageTimes( a, b, AbsoluteTime( 100 ), random, true );
    ASSERT_EQ( times.size(), 1u );
    // The uptimes' draws (first link, then second), the loss draw, then one delay of mean 1 + 3
    // and the draw that ends the copies.
    BadUptime first = AlwaysUp(), other = AlwaysUp();
    first.Up( AbsoluteTime( 100 ), mirror );
    other.Up( AbsoluteTime( 100 ), mirror );
    mirror.GetWord();
    double const delay = -std::log( mirror.UniformFraction() ) * 4;
    EXPECT_DOUBLE_EQ( times[0].Seconds(), 100 + delay );
    mirror.GetWord();
    EXPECT_EQ( random.GetWord(), mirror.GetWord() );
}

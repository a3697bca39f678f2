// PseudorandomizerTest.cpp - the MT19937 sequence and the draws derived from it.

#include "Runtime/Pseudorandomizer.h"

#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

namespace {

TEST( PseudorandomizerTest, SeededSequenceIsThePublishedOne ) {
    Pseudorandomizer random;
    random.Reset( 5489 );
    EXPECT_EQ( 3499211612u, random.GetWord() );
    EXPECT_EQ( 581869302u, random.GetWord() );
    EXPECT_EQ( 3890346734u, random.GetWord() );
    for ( int i = 4; i < 10000; ++i ) {
        random.GetWord();
    }
    EXPECT_EQ( 4123659995u, random.GetWord() );
}

TEST( PseudorandomizerTest, MatchesTheStandardGeneratorAcrossSeedsAndBlocks ) {
    for ( unsigned seed : { 0u, 1u, 42u, 0xFFFFFFFFu } ) {
        SCOPED_TRACE( seed );
        Pseudorandomizer random;
        random.Reset( seed );
        std::mt19937 reference( seed );
        for ( int i = 0; i < 3 * 624 + 5; ++i ) {
            ASSERT_EQ( reference(), random.GetWord() ) << "word " << i;
        }
    }
}

TEST( PseudorandomizerTest, ResetRestartsAndScrambleStartsANewBlock ) {
    Pseudorandomizer random;
    random.Reset( 7 );
    std::uint32_t first = random.GetWord();
    random.GetWord();
    random.Reset( 7 );
    EXPECT_EQ( first, random.GetWord() );

    // Scramble twists the state at once: the next word is the first of the following block.
    std::mt19937 reference( 7 );
    reference.discard( 624 );
    random.Reset( 7 );
    random.Scramble();
    EXPECT_EQ( reference(), random.GetWord() );

    // A generator nobody seeded still produces the default sequence rather than zeros.
    EXPECT_EQ( 3499211612u, Pseudorandomizer().GetWord() );
}

TEST( PseudorandomizerTest, BoundedIntegersAreInRangeAndEven ) {
    Pseudorandomizer random;
    random.Reset( 1 );
    EXPECT_EQ( 0u, random( 0 ) );
    int counts[6] = {};
    for ( int i = 0; i < 60000; ++i ) {
        ASSERT_EQ( 0u, random( 1 ) );
        unsigned value = random( 6 );
        ASSERT_LT( value, 6u );
        ++counts[value];
    }
    for ( int count : counts ) {
        // About 10 standard deviations of 91 either side of 10000.
        EXPECT_NEAR( 10000, count, 900 );
    }
}

TEST( PseudorandomizerTest, BoundedIntegerRejectsWordsBelowTheThreshold ) {
    // For n = 2^31 + 1 the threshold is 2^31 - 1, so about half the words are drawn again.
    unsigned const n = 0x80000001u;
    std::uint32_t const threshold = ( 0u - n ) % n;
    Pseudorandomizer random;
    Pseudorandomizer words;
    random.Reset( 3 );
    words.Reset( 3 );
    for ( int i = 0; i < 1000; ++i ) {
        std::uint32_t word;
        do {
            word = words.GetWord();
        } while ( word < threshold );
        ASSERT_EQ( word % n, random( n ) );
    }
}

TEST( PseudorandomizerTest, DerivedDrawsUseOneWordEach ) {
    Pseudorandomizer random;
    Pseudorandomizer words;
    random.Reset( 11 );
    words.Reset( 11 );
    double const scale = std::ldexp( 1.0, -32 );

    EXPECT_EQ( words.GetWord() * scale, random.UniformFraction() );
    EXPECT_EQ( 5.0, random.UniformDouble( 5, 5 ) );
    words.GetWord();
    EXPECT_EQ( 2 + 6 * ( words.GetWord() * scale ), random.UniformDouble( 2, 8 ) );
    EXPECT_FALSE( random.TrueWithProbability( 0 ) );
    EXPECT_FALSE( random.TrueWithProbability( std::numeric_limits<double>::quiet_NaN() ) );
    EXPECT_TRUE( random.TrueWithProbability( 1 ) );
    EXPECT_EQ( 2.0, random.Round( 2.0 ) );
    for ( int i = 0; i < 4; ++i ) {
        words.GetWord();
    }
    // Still in step after the three trials and the rounding.
    EXPECT_EQ( words.GetWord(), random.GetWord() );
}

TEST( PseudorandomizerTest, ProbabilityBoundsHoldForEveryWord ) {
    Pseudorandomizer random;
    random.Reset( 5 );
    int roundedUp = 0;
    for ( int i = 0; i < 40000; ++i ) {
        ASSERT_FALSE( random.TrueWithProbability( 0 ) );
        ASSERT_FALSE( random.TrueWithProbability( -1 ) );
        ASSERT_TRUE( random.TrueWithProbability( 1 ) );
        double rounded = random.Round( 2.25 );
        ASSERT_TRUE( rounded == 2.0 || rounded == 3.0 ) << rounded;
        roundedUp += rounded == 3.0;
        double fraction = random.UniformFraction();
        ASSERT_GE( fraction, 0.0 );
        ASSERT_LT( fraction, 1.0 );
    }
    // A quarter of the time; about 10 standard deviations of 87.
    EXPECT_NEAR( 10000, roundedUp, 870 );
}

}  // namespace

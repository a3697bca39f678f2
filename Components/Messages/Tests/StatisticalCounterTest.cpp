// StatisticalCounterTest.cpp - merged moments and the counter's text.

#include "Messages/StatisticalCounter.h"

#include <iomanip>
#include <sstream>

#include <gtest/gtest.h>

TEST( StatisticalCounterTest, MergesAndSummarises ) {
    std::ostringstream one;
    one << StatisticalCounter( 3 );
    EXPECT_EQ( one.str(), "3" );

    StatisticalCounter counter( 1 );
    counter += StatisticalCounter( 3 );
    EXPECT_EQ( counter.Count(), 2 );
    EXPECT_EQ( counter.Mean(), 2 );
    EXPECT_EQ( counter.Variance(), 1 );
    std::ostringstream two;
    two << counter;
    EXPECT_EQ( two.str(), "2 +- 1" );
}

TEST( StatisticalCounterTest, PadsTheDeviationLeftAndLeavesTheStreamAdjustedRight ) {
    StatisticalCounter counter( 1 );
    counter += StatisticalCounter( 3 );
    std::ostringstream out;
    out << std::left << std::setw( 4 ) << counter << "|";
    // The width applies to the mean and again, left-adjusted, to the deviation.
    EXPECT_EQ( out.str(), "2    +- 1   |" );
    EXPECT_TRUE( ( out.flags() & std::ios::right ) != 0 );
}

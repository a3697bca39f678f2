// StatisticalCounter.h - power sums of a series of samples, mergeable by addition.

#pragma once

#include <iosfwd>

class StatisticalCounter {
public:
    explicit StatisticalCounter( double x );

    StatisticalCounter& operator+=( StatisticalCounter const& other );

    double Count() const { return m_count; }

    double Sum() const { return m_sum; }

    double Mean() const;
    // The population variance.
    double Variance() const;
    double StandardDeviation() const;

private:
    double m_count;
    double m_sum;
    double m_sumSquares;
    double m_sumCubes;
    double m_sumFourth;
};

// One sample prints as itself; more as the mean, " +- " and the standard deviation, the latter
// left-adjusted in the stream's width. Leaves the stream adjusted right.
std::ostream& operator<<( std::ostream& stream, StatisticalCounter const& counter );

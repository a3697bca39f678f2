// StatisticalCounter.cpp - the counter's moments and its text.

#include "Messages/StatisticalCounter.h"

#include <cmath>
#include <ostream>

StatisticalCounter::StatisticalCounter( double x ) : m_count( 1 ), m_sum( x ) {
    double const square = x * x;
    m_sumSquares = square;
    m_sumCubes = square * x;
    m_sumFourth = square * square;
}

StatisticalCounter& StatisticalCounter::operator+=( StatisticalCounter const& other ) {
    m_count += other.m_count;
    m_sum += other.m_sum;
    m_sumSquares += other.m_sumSquares;
    m_sumCubes += other.m_sumCubes;
    m_sumFourth += other.m_sumFourth;
    return *this;
}

double StatisticalCounter::Mean() const {
    return m_sum / m_count;
}

double StatisticalCounter::Variance() const {
    double const mean = Mean();
    return m_sumSquares / m_count - mean * mean;
}

double StatisticalCounter::StandardDeviation() const {
    return std::sqrt( Variance() );
}

std::ostream& operator<<( std::ostream& stream, StatisticalCounter const& counter ) {
    if ( counter.Count() <= 1 ) {
        return stream << counter.Sum();
    }
    std::streamsize const width = stream.width();
    stream << counter.Mean();
    stream << " +- ";
    stream.width( width );
    stream << std::left << counter.StandardDeviation();
    return stream << std::right;
}

// Pseudorandomizer.cpp - MT19937 seeding, twist and tempering, and the derived draws.

#include "Runtime/Pseudorandomizer.h"

#include <cmath>

namespace {

constexpr unsigned SHIFT = 397;
constexpr std::uint32_t MATRIX = 0x9908B0DFu;
constexpr double TWO_TO_MINUS_32 = 1.0 / 4294967296.0;

}  // namespace

Pseudorandomizer::Pseudorandomizer() {
    Reset( 5489u );
}

void Pseudorandomizer::Reset( unsigned seed ) {
    m_state[0] = seed;
    for ( unsigned i = 1; i < STATE_WORDS; ++i ) {
        std::uint32_t previous = m_state[i - 1];
        m_state[i] = 1812433253u * ( previous ^ ( previous >> 30 ) ) + i;
    }
    Scramble();
}

void Pseudorandomizer::Scramble() {
    // In place, so later words use the words already renewed in this pass.
    for ( unsigned i = 0; i < STATE_WORDS; ++i ) {
        std::uint32_t y =
            ( m_state[i] & 0x80000000u ) | ( m_state[( i + 1 ) % STATE_WORDS] & 0x7FFFFFFFu );
        m_state[i] =
            m_state[( i + SHIFT ) % STATE_WORDS] ^ ( y >> 1 ) ^ ( ( y & 1u ) != 0 ? MATRIX : 0u );
    }
    m_next = 0;
}

std::uint32_t Pseudorandomizer::GetWord() {
    if ( m_next >= STATE_WORDS ) {
        Scramble();
    }
    std::uint32_t y = m_state[m_next++];
    y ^= y >> 11;
    y ^= ( y << 7 ) & 0x9D2C5680u;
    y ^= ( y << 15 ) & 0xEFC60000u;
    y ^= y >> 18;
    return y;
}

unsigned Pseudorandomizer::operator()( unsigned n ) {
    if ( n == 0 ) {
        GetWord();
        return 0;
    }
    // 2^32 mod n: words below it would make the low results more likely.
    std::uint32_t threshold = ( 0u - n ) % n;
    std::uint32_t word;
    do {
        word = GetWord();
    } while ( word < threshold );
    return word % n;
}

double Pseudorandomizer::UniformFraction() {
    return GetWord() * TWO_TO_MINUS_32;
}

double Pseudorandomizer::UniformDouble( double a, double b ) {
    return a + ( b - a ) * UniformFraction();
}

bool Pseudorandomizer::TrueWithProbability( double p ) {
    return p > GetWord() * TWO_TO_MINUS_32;
}

double Pseudorandomizer::Round( double x ) {
    double f = std::floor( x );
    return TrueWithProbability( x - f ) ? std::ceil( x ) : f;
}

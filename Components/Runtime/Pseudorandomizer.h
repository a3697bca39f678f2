// Pseudorandomizer.h - the seeded, non-cryptographic MT19937 generator and its derived draws.

#pragma once

#include <cstdint>

// The 32-bit Mersenne Twister (MT19937) with a few derived draws. Reproducible from its seed, not
// unpredictable: never use it for secrets. Every draw takes words from the one stream in call
// order. Not synchronised: each generator belongs to one thread or is guarded by its owner.
class Pseudorandomizer {
public:
    // Seeded with 5489, the generator's customary default, so that a generator used before its
    // owner's Reset still produces the published sequence rather than zeros.
    Pseudorandomizer();

    // Seeds the state and renews it at once; the next word is the first of the new block.
    void Reset( unsigned seed );

    // Renews all 624 words (the twist) and restarts at the first.
    void Scramble();

    // The next tempered word.
    std::uint32_t GetWord();

    // Uniform in [0, n), without the bias of a plain remainder; 0 when n is 0 (one word used).
    unsigned operator()( unsigned n );

    // GetWord() * 2^-32, in [0, 1).
    double UniformFraction();

    // a + (b - a) * UniformFraction().
    double UniformDouble( double a, double b );

    // Always false for p <= 0 or NaN, always true for p >= 1; one word either way.
    bool TrueWithProbability( double p );

    // Rounds up with probability equal to the fractional part, so the mean is x.
    double Round( double x );

private:
    static constexpr unsigned STATE_WORDS = 624;

    std::uint32_t m_state[STATE_WORDS];
    unsigned m_next;
};

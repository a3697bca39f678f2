// Base64.h - Base64 (RFC 4648, standard alphabet, no line breaks) as streaming octet filters and
// one-call functions.

#pragma once

#include <string>
#include <vector>

#include "Foundation/Exceptions.h"
#include "Foundation/OctetFilter.h"

// A character outside the alphabet (spaces, line breaks and the URL-safe '-' and '_' included),
// '=' outside the final group, or a final group of one character.
class InvalidBase64 : public BasicException {};

// Encodes octets given in pieces of any size; Flush completes a last partial group with '='.
class Base64Encoder : public OctetFilter {
public:
    std::pair<std::size_t, std::size_t> Filter( Range<unsigned char const*> input,
                                                Range<unsigned char*> output ) override;

    std::size_t Flush( Range<unsigned char*> output ) override;

    // Takes input into the pending group, encoding it once complete; call only with no pending
    // output. Returns how far it read.
    unsigned char const* ReadPartial( unsigned char const* first, unsigned char const* last );

    // Hands pending characters out; returns how far it wrote.
    unsigned char* WritePartial( unsigned char* first, unsigned char* last );

private:
    unsigned char m_input[3] = {};
    unsigned m_inputCount = 0;
    unsigned char m_output[4] = {};
    unsigned m_outputIndex = 4;
};

// Decodes text given in pieces of any size. A complete group is decoded only once more input
// follows it, so the final group, padded or not, is decided by Flush.
class Base64Decoder : public OctetFilter {
public:
    std::pair<std::size_t, std::size_t> Filter( Range<unsigned char const*> input,
                                                Range<unsigned char*> output ) override;

    std::size_t Flush( Range<unsigned char*> output ) override;

    // Takes input into the pending group; a complete group is decoded when more input is offered
    // and no output is pending. Returns how far it read.
    unsigned char const* ReadPartial( unsigned char const* first, unsigned char const* last );

    // Hands pending bytes out; returns how far it wrote.
    unsigned char* WritePartial( unsigned char* first, unsigned char* last );

private:
    void DecodeFinalGroup();

    unsigned char m_input[4] = {};
    unsigned m_inputCount = 0;
    // Pending bytes are kept at the end, so a short final group starts at index 1 or 2.
    unsigned char m_output[3] = {};
    unsigned m_outputIndex = 3;
};

std::string Base64Encode( Range<unsigned char const*> bytes );
std::string Base64Encode( std::vector<unsigned char> const& bytes );

// Accepts padded and unpadded ends; the low bits a short group leaves are not checked.
std::vector<unsigned char> Base64Decode( Range<unsigned char const*> text );
std::vector<unsigned char> Base64Decode( std::string const& text );

// Authentication.h - the makers and checkers of digest and signature tokens, and the token.

#pragma once

#include <cstddef>
#include <cstdint>

#include "Foundation/Exceptions.h"
#include "Foundation/Range.h"
#include "Foundation/SmallVector.h"

// The digest or signature that travels beside a signed message; never longer than 141 bytes.
using AuthenticationToken = SmallVector<std::uint8_t, 141>;

// A token from outside that is longer than any token the system makes.
class AuthenticationTokenTooLong : public BasicException {};

// The bytes as a token; more than 141 bytes throw AuthenticationTokenTooLong and read nothing.
AuthenticationToken MakeAuthenticationToken( Range<std::uint8_t const*> bytes );

// Makes the token of a message, whole or in pieces. One thread at a time.
class AuthenticationCreator {
public:
    virtual ~AuthenticationCreator() = default;

    // The longest token this creator writes.
    virtual std::size_t MaximumTokenSize() const = 0;

    // Writes the token of the whole message at the start of out's aft part and returns out with
    // the token moved to its fore part.
    virtual SplitRange<std::uint8_t*> CreateToken( SplitRange<std::uint8_t*> out,
                                                   Range<std::uint8_t const*> message ) = 0;

    // Feeds the next piece of a message that arrives in pieces.
    virtual void UpdateToken( Range<std::uint8_t const*> data ) = 0;

    // Writes the token of the pieces fed so far at the start of out and ends the message.
    virtual void GetFinalToken( Range<std::uint8_t*> out ) = 0;

    // The token of the whole message; fails the check 'MaximumTokenSize() <=
    // AuthenticationToken::max_size()' for a creator with longer tokens.
    AuthenticationToken CreateToken( Range<std::uint8_t const*> message );
};

// Checks a token against a message. One thread at a time.
class AuthenticationVerifier {
public:
    virtual ~AuthenticationVerifier() = default;

    // Returns when the token is right for the message; throws otherwise.
    virtual void Verify( Range<std::uint8_t const*> token, Range<std::uint8_t const*> message ) = 0;

    void Verify( AuthenticationToken const& token, Range<std::uint8_t const*> message ) {
        Verify( token.AsRange(), message );
    }
};

// Assertions.h - the failed-check path of every internal check.

#pragma once

#include "Foundation/Exceptions.h"

namespace Assertions {

// Thrown by a failed check. The message is a literal that lives for the whole run.
class AssertionFailure : public BasicException {
public:
    explicit AssertionFailure( char const* message ) : m_message( message ) {}

    char const* what() const noexcept override { return m_message; }

private:
    char const* m_message;
};

// Logs the message at level 0 (unless silenced), then throws AssertionFailure.
[[noreturn]] void FailAssertion( char const* message );

// As FailAssertion, but returns instead of throwing.
void FailAssertionWithoutThrowing( char const* message );

// Writes the message as a level-0 statement on the general log whatever the dynamic threshold.
void FailCurrentTest( char const* heading, char const* message );

void SilenceAssertionFailure( bool silenced );

}  // namespace Assertions

#define KORVEL_STRINGIFY_IMPL( x ) #x
#define KORVEL_STRINGIFY( x ) KORVEL_STRINGIFY_IMPL( x )

// Checks an internal invariant. The failure text quotes the expression's source spelling:
// "Line 81: error: assertion 'd <= Aft().size()' failed".
#define KORVEL_ASSERT( ... )                                                                  \
    do {                                                                                      \
        if ( !( __VA_ARGS__ ) ) [[unlikely]] {                                                \
            ::Assertions::FailAssertion( "Line " KORVEL_STRINGIFY( __LINE__ ) ": error: assertion '" #__VA_ARGS__ "' failed" ); \
        }                                                                                     \
    } while ( false )

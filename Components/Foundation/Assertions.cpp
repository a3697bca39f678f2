// Assertions.cpp - the failed-check path.

#include "Foundation/Assertions.h"

#include <atomic>
#include <ostream>

#include "Foundation/LogStream.h"

namespace Assertions {

namespace {

std::atomic<bool> g_silenced{ false };

char const* OrUnknown( char const* message ) {
    return message ? message : "error: unknown assertion failed";
}

}  // namespace

void FailAssertion( char const* message ) {
    message = OrUnknown( message );
    FailCurrentTest( "Assertion failed", message );
    throw AssertionFailure( message );
}

void FailAssertionWithoutThrowing( char const* message ) {
    FailCurrentTest( "Assertion failed; not thrown", OrUnknown( message ) );
}

void FailCurrentTest( char const* /*heading*/, char const* message ) {
    if ( g_silenced.load( std::memory_order_relaxed ) || message == nullptr ) {
        return;
    }
    // A fixed threshold above every level: a failed check is reported whatever the settings.
    LogStream statement( 0, LogName::General, 99 );
    // As with every statement, a failed insertion (out of memory) is discarded: the caller's
    // failure must not be replaced by it.
    try {
        statement << message << std::endl;
    } catch ( ... ) {
    }
}

void SilenceAssertionFailure( bool silenced ) {
    g_silenced.store( silenced, std::memory_order_relaxed );
}

}  // namespace Assertions

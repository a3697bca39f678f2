// AssertionMatchers.h - expectations on failed internal checks, independent of line numbers.

#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "Foundation/Assertions.h"

// True when text is "Line <digits>: error: assertion '<expression>' failed".
inline bool IsAssertionText( std::string const& text, std::string const& expression ) {
    std::string const head = "Line ";
    if ( text.compare( 0, head.size(), head ) != 0 ) {
        return false;
    }
    std::size_t i = head.size();
    std::size_t digits = i;
    while ( i < text.size() && std::isdigit( static_cast<unsigned char>( text[i] ) ) ) {
        ++i;
    }
    return i > digits && text.substr( i ) == ": error: assertion '" + expression + "' failed";
}

// Expects the statement to fail the internal check that quotes expression.
#define EXPECT_ASSERTION_FAILURE( statement, expression )                                                  \
    do {                                                                                                   \
        try {                                                                                              \
            statement;                                                                                     \
            ADD_FAILURE() << "expected assertion '" << ( expression ) << "' to fail";                     \
        } catch ( ::Assertions::AssertionFailure const& failure ) {                                        \
            EXPECT_TRUE( IsAssertionText( failure.what(), expression ) ) << failure.what();               \
        }                                                                                                  \
    } while ( false )

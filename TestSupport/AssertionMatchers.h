// AssertionMatchers.h - expectations on failed internal checks, independent of line numbers.

#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "Foundation/Assertions.h"

// The failed-check text for an expression, with any line number: "Line \d+: error: ...".
inline std::string AssertionPattern( std::string const& expression ) {
    return "Line \\d+: error: assertion '" + std::regex_replace( expression, std::regex( R"([.^$|()\[\]{}*+?\\])" ), R"(\$&)" ) + "' failed";
}

// Expects the statement to fail the internal check that quotes expression.
#define EXPECT_ASSERTION_FAILURE( statement, expression )                                        \
    do {                                                                                         \
        try {                                                                                    \
            statement;                                                                           \
            ADD_FAILURE() << "expected assertion '" << ( expression ) << "' to fail";           \
        } catch ( ::Assertions::AssertionFailure const& failure ) {                              \
            EXPECT_TRUE( std::regex_match( std::string( failure.what() ), std::regex( AssertionPattern( expression ) ) ) ) \
                << failure.what();                                                               \
        }                                                                                        \
    } while ( false )

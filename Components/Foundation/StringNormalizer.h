// StringNormalizer.h - rewriting texts through an ordered list of regular-expression
// replacements, and the standard list that reduces messages to their fixed parts.

#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/regex_fwd.hpp>

#include "Foundation/Owned.h"
#include "Foundation/Text.h"

// A compiled regular expression (boost.regex defaults: Perl syntax, case-sensitive, the current
// locale's classes) and a replacement format in boost.regex's default format rules. Copies share
// the compiled expression.
class StringTransformation {
public:
    // An invalid expression throws boost::regex_error.
    StringTransformation( std::string const& expression, std::string const& format );

    // Every non-overlapping match, left to right, replaced by the format.
    std::string operator()( std::string const& text ) const;

private:
    std::shared_ptr<boost::regex const> m_expression;
    std::string m_format;
};

// Applies its transformations in the order they were added, each to the previous result. An
// empty normaliser gives its input unchanged.
class StringNormalizer {
public:
    StringNormalizer() = default;

    void AddTransformation( StringTransformation const& transformation );

    // An invalid expression throws boost::regex_error and adds nothing.
    void AddTransformation( char const* expression, char const* format );

    std::string operator()( std::string const& text ) const;

    // The bytes are normalised as they are; the result is not made valid.
    Owned<Text<UTF8>> operator()( Text<UTF8> text ) const;

private:
    std::vector<StringTransformation> m_transformations;
};

// Appends the seven standard steps: parenthesised details, double- and single-quoted values,
// runs of digits, upper-case codes, then Windows and POSIX paths.
void AddStandardNormalizations( StringNormalizer& normalizer );

// A normaliser holding exactly the standard steps.
StringNormalizer StandardStringNormalizer();

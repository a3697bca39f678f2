// StringNormalizerTest.cpp - regular-expression replacement chains and the standard steps.

#include "Foundation/StringNormalizer.h"

#include <boost/regex/pattern_except.hpp>
#include <gtest/gtest.h>

namespace {

TEST( StringNormalizerTest, EmptyNormalizerChangesNothing ) {
    StringNormalizer const normalizer;
    EXPECT_EQ( "Failed (13) at C:\\x", normalizer( std::string( "Failed (13) at C:\\x" ) ) );
}

TEST( StringNormalizerTest, TransformationsApplyInOrder ) {
    StringNormalizer normalizer;
    normalizer.AddTransformation( "a+", "b" );
    normalizer.AddTransformation( StringTransformation( "b{2}", "[$&]" ) );
    EXPECT_EQ( "[bb]bc[bb]", normalizer( std::string( "aabaacab" ) ) );
    EXPECT_THROW( normalizer.AddTransformation( "(unclosed", "x" ), boost::regex_error );
    EXPECT_EQ( "x", normalizer( std::string( "x" ) ) );
}

TEST( StringNormalizerTest, StandardStepsReduceMessagesToTheirFixedParts ) {
    struct {
        char const* text;
        char const* expected;
    } const cases[] = {
        { "", "" },
        { "Failed to open /var/lib/x1.db (error 13)", "Failed to open /... (...)" },
        { "Code ABC failed at C:\\Temp\\a.txt", "Code ... failed at ?:\\..." },
        // Only the innermost group goes.
        { "a(b(c)d)e", "a(b(...)d)e" },
        { "say \"hi there\" and 'bye now'", "say \"...\" and '...'" },
        // A lone double quote has nothing to pair with.
        { "an \"open quote", "an \"open quote" },
        { "A single capital, then OK", "A single capital, then ..." },
        { "user 42 from 10.1.2.3", "user # from #.#.#.#" },
        { "copy /tmp/a b/c", "copy /... b/..." },
    };

    StringNormalizer const normalizer = StandardStringNormalizer();
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.text );
        EXPECT_EQ( c.expected, normalizer( std::string( c.text ) ) );
    }
}

TEST( StringNormalizerTest, TextViewsGiveOwnedCopies ) {
    StringNormalizer normalizer;
    AddStandardNormalizations( normalizer );
    Owned<Text<UTF8>> const normalized = normalizer( Text<UTF8>( "port 8080 (busy)" ) );
    EXPECT_EQ( Text<UTF8>( "port # (...)" ), normalized.Get() );
}

}  // namespace

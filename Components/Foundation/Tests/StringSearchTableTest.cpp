// StringSearchTableTest.cpp - whole and leading searches in the byte trie.

#include "Foundation/StringSearchTable.h"

#include <gtest/gtest.h>

namespace {

using Option = StringSearchTable::SearchOption;

TEST( StringSearchTableTest, WholeAndLeadingSearches ) {
    StringSearchTable empty;
    EXPECT_FALSE( empty.Search( "a", StringSearchTable::SearchWhole ) );
    EXPECT_FALSE( empty.Search( "", StringSearchTable::SearchLeading ) );

    StringSearchTable table;
    table.BuildTable( { "abc", "a" } );
    EXPECT_EQ( 1u, table.GetMinStringLength() );
    EXPECT_EQ( 3u, table.GetMaxStringLength() );
    struct {
        char const* text;
        Option option;
        bool expected;
    } const cases[] = {
        { "ab", StringSearchTable::SearchWhole, true },  // a path, though not stored
        { "abcd", StringSearchTable::SearchWhole, false },
        { "b", StringSearchTable::SearchWhole, false },
        { "abcd", StringSearchTable::SearchLeading, true },
        { "ax", StringSearchTable::SearchLeading, true },
        { "", StringSearchTable::SearchLeading, false },
    };
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.text );
        EXPECT_EQ( c.expected, table.Search( c.text, c.option ) );
    }

    table.BuildTable( { "ab", "abcd" } );
    // The walk stops below "abc", which ends nothing.
    EXPECT_FALSE( table.Search( "abcx", StringSearchTable::SearchLeading ) );
    // Any other option value searches whole.
    EXPECT_FALSE( table.Search( "abcdx", static_cast<Option>( 7 ) ) );
}

TEST( StringSearchTableTest, EmptyStringsAndRebuilds ) {
    StringSearchTable table;
    table.AddString( "" );
    EXPECT_FALSE( table.HasItems() );
    EXPECT_EQ( 0u, table.GetMaxStringLength() );
    EXPECT_EQ( "", table.PrintTable() );
    table.AddString( "ab" );
    table.AddString( "ac" );
    EXPECT_EQ( "a\tb\t\t[String End]\n\tc\t\t[String End]\n", table.PrintTable() );
    table.BuildTable( {} );
    EXPECT_FALSE( table.HasItems() );
    EXPECT_EQ( 0u, table.GetMinStringLength() );
}

}  // namespace

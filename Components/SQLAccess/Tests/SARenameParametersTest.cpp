// SARenameParametersTest.cpp - which colons in a statement text are parameters.

#include <gtest/gtest.h>

#include "SQLAccess/SACommand.h"

TEST( SARenameParametersTest, RenamesOnlyParametersOutsideQuotesAndComments ) {
    struct {
        char const* text;
        char const* renamed;
        std::vector<std::string> names;
    } const cases[] = {
        { "select * from t where a = :a and b = :b", "select * from t where a = $1 and b = $2",
          { "a", "b" } },
        // A name used twice is one parameter.
        { "update t set x = :v where y = :v or z = :w", "update t set x = $1 where y = $1 or z = $2",
          { "v", "w" } },
        { "select :id::bigint, x::text", "select $1::bigint, x::text", { "id" } },
        { "select * from s where os like 'Linux:%' and id = :id",
          "select * from s where os like 'Linux:%' and id = $1", { "id" } },
        // A doubled quote stays inside the literal; a backslash escapes only in E'...'.
        { "select 'it''s :no', E'a\\' :no', :yes", "select 'it''s :no', E'a\\' :no', $1", { "yes" } },
        { "select \"odd:name\" from t where a = :a", "select \"odd:name\" from t where a = $1",
          { "a" } },
        { "DO $$ DECLARE x int; BEGIN x := :y; END $$", "DO $$ DECLARE x int; BEGIN x := :y; END $$",
          {} },
        { "select $tag$ :a $$ :b $tag$, :c", "select $tag$ :a $$ :b $tag$, $1", { "c" } },
        { "select :a -- not :b\n, :c", "select $1 -- not :b\n, $2", { "a", "c" } },
        { "select /* :x /* nested :y */ :z */ :w", "select /* :x /* nested :y */ :z */ $1", { "w" } },
        // A dollar inside a name opens no quote; array slices and a lone colon are left.
        { "select a[1:2], x$1, ':', :p_2 : 3", "select a[1:2], x$1, ':', $1 : 3", { "p_2" } },
        { "", "", {} },
    };
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.text );
        SANamedParameters const named = SARenameParameters( c.text );
        EXPECT_EQ( named.text, c.renamed );
        EXPECT_EQ( named.names, c.names );
    }
}

// RequestFileChunksHandlerTest.cpp - the trusted host list merge.

#include "Server/FileChunks/RequestFileChunksHandler.h"

#include <gtest/gtest.h>

TEST( RequestFileChunksHandlerTest, MakeNewHostListNormalisesMergesAndSorts ) {
    struct {
        char const* list;
        std::set<std::string> names;
        char const* merged;
    } const cases[] = {
        { "", {}, "" },
        { ",,a", {}, "a" },
        { "A:80, a", { "a" }, "a" },
        { "Alpha:443,beta", { "Gamma " }, "alpha,beta,gamma" },
        // Blank and port-only entries vanish, also as names.
        { " , :8080,zeta", { "", "  ", ":1" }, "zeta" },
        { "", { "Srv1.Example.COM:17472", "srv1.example.com", "b" }, "b,srv1.example.com" },
        { "\tHost\t", {}, "host" },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.list );
        EXPECT_EQ( MakeNewHostList( c.list, c.names ), c.merged );
    }
}

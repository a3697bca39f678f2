// SOAPURLMapTest.cpp - what the first path element leads to, with the bounds of its entry, and
// the path elements that could leave a folder.

#include "SOAP/Server/SOAPURLMap.h"

#include <gtest/gtest.h>

namespace {

TEST( SOAPURLMapTest, TheFirstElementAndTheElementCountChooseTheRoute ) {
    SOAPURLMap const map = MakeSOAPURLMap();
    EXPECT_EQ( map.size(), 16u );
    using Path = std::vector<std::string>;

    struct {
        Path path;
        SOAPPathRoute::Kind kind;
        bool requiresAuth;
        bool allowHTTPAuth;
    } const cases[] = {
        { { "soap" }, SOAPPathRoute::Mapped, true, false },
        { { "soap", "x" }, SOAPPathRoute::NotFound, true, false },
        // The match is case-sensitive: a static file.
        { { "SOAP" }, SOAPPathRoute::Static, false, false },
        { {}, SOAPPathRoute::Static, false, false },
        { { "export", "5" }, SOAPPathRoute::NotFound, true, false },
        { { "export", "5", "a.csv" }, SOAPPathRoute::Mapped, true, false },
        { { "plugin" }, SOAPPathRoute::NotFound, true, false },
        { { "plugin", "a", "b", "c" }, SOAPPathRoute::Mapped, true, false },
        { { "saml2", "x", "y", "z" }, SOAPPathRoute::NotFound, true, true },
        { { "hash", "abc" }, SOAPPathRoute::Mapped, false, false },
        { { "file", "a", "b", "c", "d", "e" }, SOAPPathRoute::Mapped, false, false },
        { { "single-use-request" }, SOAPPathRoute::Mapped, true, false },
        // The module server's status page takes HTTP authentication, unlike the rest of "module".
        { { "module", "server", "status" }, SOAPPathRoute::Mapped, true, true },
        { { "module", "server" }, SOAPPathRoute::Mapped, true, false },
    };

    for ( auto const& c : cases ) {
        std::string trace;
        for ( auto const& element : c.path ) {
            trace += "/" + element;
        }
        SCOPED_TRACE( trace );
        SOAPPathRoute const route = RouteSOAPPath( map, c.path );
        EXPECT_EQ( route.kind, c.kind );
        EXPECT_EQ( route.info.m_requiresAuth, c.requiresAuth );
        EXPECT_EQ( route.info.m_allowHTTPAuth, c.allowHTTPAuth );
    }
    EXPECT_EQ( map.at( "info.json" ).m_contentType, "application/json" );
    EXPECT_EQ( map.at( "file" ).m_maxElements, 4294967295u );
}

TEST( SOAPURLMapTest, EscapedSeparatorsAndNulMakeAnElementUnsafe ) {
    struct {
        char const* url;
        bool unsafe;
    } const cases[] = {
        { "/file/a.txt", false },
        { "/file/..%2Fsecret", true },
        { "/file/..%2fsecret", true },
        { "/file/..%5Csecret", true },
        { "/file/a\\b", true },
        { "/file/a%00.txt", true },
        // A doubly escaped slash decodes to the plain text "%2F".
        { "/file/%252F", false },
        { "/x?y=%2F", false },
        { "/file/a%2", false },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.url );
        EXPECT_EQ( HasUnsafePathElement( c.url ), c.unsafe );
    }
}

}  // namespace

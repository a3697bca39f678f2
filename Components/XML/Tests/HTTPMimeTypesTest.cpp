// HTTPMimeTypesTest.cpp - the extension table: entries, reloads, refused texts and lookups
// during reloads.

#include "XML/HTTPMimeTypes.h"

#include <json/value.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Runtime/Posix/ThreadModel.h"

namespace {

constexpr char TABLE[] = R"({
    // comments are allowed
    ".txt": "text/plain",
    ".json": "application/json",
    ".log": { "content-type": "TEXT/PLAIN" },
    ".js": { "content-type": "application/javascript", "cache-expiration": 3600,
             "compress": true, "other": [1] },
    ".bin": { "cache-expiration": 60 },
    ".csv": { "content-type": "text/plain", "compress": false },
    ".none": null
})";

void ExpectEntry( HTTPMimeTypes const& types, HTTPMimeType const& expected ) {
    SCOPED_TRACE( expected.extension );
    HTTPMimeType found;
    ASSERT_TRUE( types.GetMimeType( expected.extension, found ) );
    EXPECT_EQ( expected.extension, found.extension );
    EXPECT_EQ( expected.contentType, found.contentType );
    EXPECT_EQ( expected.cacheExpiration, found.cacheExpiration );
    EXPECT_EQ( expected.compress, found.compress );
}

void ExpectAbsent( HTTPMimeTypes const& types, std::string const& extension ) {
    HTTPMimeType out( "kept", "kept", 1, true );
    EXPECT_FALSE( types.GetMimeType( extension, out ) ) << extension;
    EXPECT_EQ( "kept", out.extension );
}

TEST( HTTPMimeTypesTest, EntriesAndDefaults ) {
    Posix::ThreadModel threads;
    HTTPMimeTypes types( threads );
    ExpectAbsent( types, ".txt" );
    ExpectAbsent( types, "" );

    types.LoadFromJSON( TABLE );
    HTTPMimeType const expected[] = {
        { ".txt", "text/plain", 0, true }, { ".json", "application/json", 0, false },
        { ".log", "TEXT/PLAIN", 0, true }, { ".js", "application/javascript", 3600, true },
        { ".bin", "", 60, false },         { ".csv", "text/plain", 0, false },
        { ".none", "", 0, false },
    };
    for ( auto const& entry : expected ) {
        ExpectEntry( types, entry );
    }
    // Keys are matched exactly.
    ExpectAbsent( types, ".JS" );
    ExpectAbsent( types, "js" );
}

TEST( HTTPMimeTypesTest, ReloadsOnlyChangedTexts ) {
    Posix::ThreadModel threads;
    HTTPMimeTypes types( threads );
    std::string const first = R"({".a":"x/a"})";
    std::string const second = R"({".b":"x/b"})";

    types.LoadFromJSON( first );
    types.LoadFromJSON( first );
    EXPECT_EQ( 1u, types.BuildCountForTesting() );
    types.LoadFromJSON( second );
    types.LoadFromJSON( first );
    EXPECT_EQ( 3u, types.BuildCountForTesting() );
    ExpectEntry( types, { ".a", "x/a", 0, false } );
    ExpectAbsent( types, ".b" );

    // Text that is not JSON empties the table and is remembered like any other.
    types.LoadFromJSON( "not json" );
    ExpectAbsent( types, ".a" );
    types.LoadFromJSON( "not json" );
    EXPECT_EQ( 4u, types.BuildCountForTesting() );
}

TEST( HTTPMimeTypesTest, RefusedTextsKeepTheTableInForce ) {
    Posix::ThreadModel threads;
    HTTPMimeTypes types( threads );
    std::string const good = R"({".a":"x/a"})";
    types.LoadFromJSON( good );

    char const* const refused[] = {
        R"({".a":{"cache-expiration":-1}})",
        R"({".a":{"cache-expiration":"60"}})",
        R"({".a":{"compress":"yes"}})",
        R"({".a":{"content-type":{}}})",
        R"({".a":["x/a"]})",
        R"({".a":5})",
        R"(["x"])",
        R"("x")",
    };
    for ( char const* text : refused ) {
        SCOPED_TRACE( text );
        EXPECT_THROW( types.LoadFromJSON( text ), Json::LogicError );
        ExpectEntry( types, { ".a", "x/a", 0, false } );
    }
    // Nesting beyond the library's limit is refused the same way, by its run-time error.
    std::string deep;
    for ( int i = 0; i < 1100; ++i ) {
        deep += "{\".a\":";
    }
    deep += "1" + std::string( 1100, '}' );
    EXPECT_THROW( types.LoadFromJSON( deep ), Json::RuntimeError );
    ExpectEntry( types, { ".a", "x/a", 0, false } );

    // The text last loaded is still the good one: loading it again changes nothing.
    unsigned const builds = types.BuildCountForTesting();
    types.LoadFromJSON( good );
    EXPECT_EQ( builds, types.BuildCountForTesting() );
}

TEST( HTTPMimeTypesTest, LookupsDuringReloads ) {
    Posix::ThreadModel threads;
    HTTPMimeTypes types( threads );
    std::string const texts[] = { R"({".a":"x/a",".b":"x/b"})", R"({".a":"y/a"})" };
    types.LoadFromJSON( texts[0] );

    // Every lookup sees one whole table or the other.
    std::atomic<bool> done = false;
    std::vector<std::thread> readers;
    std::atomic<unsigned> torn = 0;
    for ( int i = 0; i < 3; ++i ) {
        readers.emplace_back( [&] {
            while ( !done ) {
                HTTPMimeType a;
                if ( !types.GetMimeType( ".a", a ) ||
                     ( a.contentType != "x/a" && a.contentType != "y/a" ) ) {
                    ++torn;
                }
            }
        } );
    }
    for ( int i = 0; i < 200; ++i ) {
        types.LoadFromJSON( texts[i % 2] );
    }
    done = true;
    for ( auto& reader : readers ) {
        reader.join();
    }
    EXPECT_EQ( 0u, torn.load() );
}

}  // namespace

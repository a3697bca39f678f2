// JSONHelpersTest.cpp - member lookups, typed reads and flat maps of texts as JSON.

#include "XML/JSONHelpers.h"

#include <json/reader.h>
#include <json/value.h>

#include <gtest/gtest.h>

namespace {

Json::Value Parse( std::string const& text ) {
    Json::Value value;
    Json::Reader reader;
    EXPECT_TRUE( reader.parse( text, value, true ) ) << text;
    return value;
}

TEST( JSONHelpersTest, LookupsInObjectsAndArrays ) {
    Json::Value const object = Parse( R"({"a":1,"b":{"c":2}})" );
    EXPECT_TRUE( JSON::HasMember( object, "a" ) );
    EXPECT_FALSE( JSON::HasMember( object, "c" ) );
    EXPECT_EQ( 2, JSON::GetMember( JSON::GetMember( object, "b" ), "c" ).asInt() );

    // In an array the first element (by index) that has the member wins.
    Json::Value array = Parse( R"([{"x":0},{"m":"second"},{"m":"third"}])" );
    EXPECT_TRUE( JSON::HasMember( array, "m" ) );
    EXPECT_EQ( "second", JSON::GetMember( array, "m" ).asString() );
    JSON::GetMember( array, "m" ) = "changed";
    EXPECT_EQ( "changed", array[1]["m"].asString() );

    // Nothing is found in null values and empty arrays.
    for ( Json::Value const& empty : { Json::Value(), Json::Value( Json::arrayValue ) } ) {
        EXPECT_FALSE( JSON::HasMember( empty, "a" ) );
        EXPECT_EQ( 0u, JSON::HasMemberIgnoreCase( empty, "a" ) );
        EXPECT_THROW( JSON::GetMember( empty, "a" ), JSONMemberNotFound );
        EXPECT_THROW( JSON::GetMemberIgnoreCase( empty, "a" ), JSONMemberNotFound );
    }
    EXPECT_THROW( JSON::GetMember( object, "z" ), JSONMemberNotFound );

    // Scalars, also as array elements, are no place for members: the library says so.
    EXPECT_THROW( JSON::HasMember( Json::Value( 5 ), "a" ), Json::LogicError );
    EXPECT_THROW( JSON::HasMember( Parse( "[1]" ), "a" ), Json::LogicError );
    EXPECT_THROW( JSON::HasMemberIgnoreCase( Json::Value( "s" ), "a" ), Json::LogicError );
}

TEST( JSONHelpersTest, LookupsIgnoringCase ) {
    // Capitals sort before small letters, so "NAME" comes first.
    Json::Value object = Parse( R"({"Name":1,"NAME":2,"name2":3})" );
    EXPECT_EQ( 2u, JSON::HasMemberIgnoreCase( object, "name" ) );
    EXPECT_EQ( 2, JSON::GetMemberIgnoreCase( object, "name" ).asInt() );
    EXPECT_EQ( 3, JSON::GetMemberIgnoreCase( object, "NAME2" ).asInt() );
    EXPECT_FALSE( JSON::HasMember( object, "name" ) );
    EXPECT_THROW( JSON::GetMemberIgnoreCase( object, "nam" ), JSONMemberNotFound );
    JSON::GetMemberIgnoreCase( object, "name" ) = 9;
    EXPECT_EQ( 9, object["NAME"].asInt() );

    // Over an array: counts add up, and the first element with a match wins.
    Json::Value const array = Parse( R"([{"a":0},{"ID":1},{"id":2,"Id":3}])" );
    EXPECT_EQ( 3u, JSON::HasMemberIgnoreCase( array, "iD" ) );
    EXPECT_EQ( 1, JSON::GetMemberIgnoreCase( array, "id" ).asInt() );
}

TEST( JSONHelpersTest, TypedReads ) {
    Json::Value const object =
        Parse( R"({"text":"t","number":42,"real":1.5,"yes":true,"none":null,"negative":-1,)"
               R"("nested":{"a":1},"list":[1]})" );

    EXPECT_EQ( "t", JSONGetString( object, "text" ) );
    EXPECT_EQ( "42", JSONGetString( object, "number" ) );
    EXPECT_EQ( "true", JSONGetString( object, "yes" ) );
    EXPECT_EQ( "", JSONGetString( object, "none", "fallback" ) );
    EXPECT_EQ( "fallback", JSONGetString( object, "absent", "fallback" ) );
    EXPECT_EQ( "", JSONGetString( object, "absent" ) );
    EXPECT_THROW( JSONGetString( object, "nested" ), Json::LogicError );
    EXPECT_THROW( JSONGetString( object, "list" ), Json::LogicError );

    EXPECT_EQ( 42, JSONGetData( object, "number", 0 ) );
    EXPECT_EQ( 1, JSONGetData( object, "real", 0 ) );
    EXPECT_EQ( -7, JSONGetData( object, "absent", -7 ) );
    EXPECT_THROW( JSONGetData( object, "negative", 0 ), Json::LogicError );
    EXPECT_THROW( JSONGetData( object, "text", 0 ), Json::LogicError );

    EXPECT_TRUE( JSONGetData( object, "yes", false ) );
    EXPECT_TRUE( JSONGetData( object, "number", false ) );
    EXPECT_FALSE( JSONGetData( object, "none", true ) );
    EXPECT_TRUE( JSONGetData( object, "absent", true ) );
    EXPECT_THROW( JSONGetData( object, "text", false ), Json::LogicError );

    std::string out = "kept";
    JSONLoad( object, "absent", out );
    EXPECT_EQ( "kept", out );
    JSONLoad( object, "text", out );
    EXPECT_EQ( "t", out );
    JSONLoad( object, "absent", out, "fallback" );
    EXPECT_EQ( "fallback", out );
    JSONLoad( object, "real", out, "fallback" );
    EXPECT_EQ( "1.5", out );
}

TEST( JSONHelpersTest, StringMapToJSON ) {
    EXPECT_EQ( "{}\n", GetJSONFromStringMap( {} ) );
    std::map<std::string, std::string> const map = {
        { "b", "two" }, { "a", "quote \" and \\" }, { "", "" }, { "ü", "\t" } };
    // The library escapes bytes beyond ASCII.
    std::string const text = GetJSONFromStringMap( map );
    EXPECT_EQ( "{\"\":\"\",\"a\":\"quote \\\" and \\\\\",\"b\":\"two\",\"\\u00fc\":\"\\t\"}\n",
               text );
    EXPECT_EQ( map, GetStringMapFromJSON( text ) );
}

TEST( JSONHelpersTest, StringMapFromJSONNeverFails ) {
    using Map = std::map<std::string, std::string>;
    std::string const deepArrays = std::string( 2000, '[' ) + std::string( 2000, ']' );
    std::string deepObjects;
    for ( int i = 0; i < 2000; ++i ) {
        deepObjects += "{\"a\":";
    }
    deepObjects += "1" + std::string( 2000, '}' );

    struct {
        char const* name;
        std::string text;
        Map expected;
    } const cases[] = {
        { "scalars as text",
          R"({"s":"x","n":-3,"r":0.25,"t":true,"f":false,"z":null} // comment)",
          { { "s", "x" },
            { "n", "-3" },
            { "r", "0.25" },
            { "t", "true" },
            { "f", "false" },
            { "z", "" } } },
        { "empty text", "", {} },
        { "empty object", "{}", {} },
        { "null", "null", {} },
        { "malformed", "{\"a\":", {} },
        { "not JSON", "\xFF\xFE<xml/>", {} },
        // Each of these makes the library throw; none gets past.
        { "nested object", R"({"a":"x","b":{"c":1}})", {} },
        { "nested array", R"({"a":[1]})", {} },
        { "top array", R"(["a","b"])", {} },
        { "top string", R"("a")", {} },
        { "top number", "12", {} },
        { "arrays too deep", deepArrays, {} },
        { "objects too deep", deepObjects, {} },
        { "object in deep array", "[" + deepObjects + "]", {} },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.name );
        Map result;
        EXPECT_NO_THROW( result = GetStringMapFromJSON( c.text ) );
        EXPECT_EQ( c.expected, result );
    }
}

}  // namespace

// JSONWriterTest.cpp - building JSON documents through the writer.

#include "XML/JSONWriter.h"

#include <json/value.h>

#include <limits>

#include <gtest/gtest.h>

#include "Runtime/AbsoluteTime.h"

namespace {

TEST( JSONWriterTest, FreshWriterIsAnEmptyObject ) {
    JSONWriter const writer;
    EXPECT_FALSE( writer.HasContent() );
    EXPECT_EQ( "{}\n", writer.GetString( false ) );
    EXPECT_EQ( "{}\n", writer.GetString( true ) );
}

TEST( JSONWriterTest, AnEmptySlotIsContent ) {
    JSONWriter writer;
    writer.StartObject( "a" );
    writer.EndObject();
    EXPECT_TRUE( writer.HasContent() );
    EXPECT_EQ( "{\"a\":null}\n", writer.GetString( false ) );
}

TEST( JSONWriterTest, MembersSlotsAndContainers ) {
    JSONWriter writer;
    writer.StartObject( "name" );
    writer.SetValue( Json::Value( "x" ) );
    writer.EndObject();

    // Each member opened inside an array becomes an object of its own, even when names repeat.
    writer.StartContainer( "items" );
    for ( int i = 1; i <= 3; ++i ) {
        writer.StartObject( "item" );
        writer.SetValue( Json::Value( i ) );
        writer.EndObject();
    }
    writer.EndContainer();

    // A slot written into by a nested start becomes an object; one left alone stays null.
    writer.StartObject( "computer" );
    writer.StartObject( "id" );
    writer.SetValue( Json::Value( 7u ) );
    writer.EndObject();
    writer.StartObject( "empty" );
    writer.EndObject();
    writer.EndObject();

    // Members come out by name, not in the order they were written.
    EXPECT_EQ(
        R"({"computer":{"empty":null,"id":7},"items":[{"item":1},{"item":2},{"item":3}],"name":"x"})"
        "\n",
        writer.GetString( false ) );
    EXPECT_EQ(
        "{\n"
        "   \"computer\" : {\n"
        "      \"empty\" : null,\n"
        "      \"id\" : 7\n"
        "   },\n"
        "   \"items\" : [\n"
        "      {\n"
        "         \"item\" : 1\n"
        "      },\n"
        "      {\n"
        "         \"item\" : 2\n"
        "      },\n"
        "      {\n"
        "         \"item\" : 3\n"
        "      }\n"
        "   ],\n"
        "   \"name\" : \"x\"\n"
        "}\n",
        writer.GetString( true ) );
}

TEST( JSONWriterTest, ReopeningAndSettingReplaceContent ) {
    JSONWriter writer;
    writer.StartObject( "a" );
    writer.StartObject( "old" );
    writer.EndObject();
    writer.EndObject();
    writer.StartContainer( "a" );  // replaces the member with its content
    writer.EndContainer();
    EXPECT_EQ( "{\"a\":[]}\n", writer.GetString( false ) );

    // The writer stays usable after rendering; a value set on an open array replaces it.
    writer.StartContainer( "list" );
    writer.StartObject( "x" );
    writer.EndObject();
    writer.SetValue( Json::Value( "flat" ) );
    writer.EndContainer();
    EXPECT_EQ( "{\"a\":[],\"list\":\"flat\"}\n", writer.GetString( false ) );
}

TEST( JSONWriterTest, NoMemberInsideAScalar ) {
    JSONWriter writer;
    writer.StartObject( "n" );
    writer.SetValue( Json::Value( 5 ) );
    EXPECT_THROW( writer.StartObject( "inner" ), InvalidJSONStructure );
    EXPECT_THROW( writer.StartContainer( "inner" ), InvalidJSONStructure );
    // Nothing was pushed: this closes "n", and the next member lands in the root.
    writer.EndObject();
    writer.StartObject( "m" );
    writer.EndObject();
    EXPECT_EQ( "{\"m\":null,\"n\":5}\n", writer.GetString( false ) );
}

TEST( JSONWriterTest, NothingOpenAfterTheRootIsClosed ) {
    JSONWriter writer;
    writer.EndObject();
    writer.EndContainer();  // with nothing open: no effect, no failure
    EXPECT_THROW( writer.GetCurrentObject(), InvalidJSONStructure );
    EXPECT_THROW( writer.StartObject( "a" ), InvalidJSONStructure );
    EXPECT_THROW( writer.StartContainer( "a" ), InvalidJSONStructure );
    EXPECT_THROW( writer.SetValue( Json::Value( 1 ) ), InvalidJSONStructure );
    EXPECT_EQ( "{}\n", writer.GetString( false ) );
}

TEST( JSONWriterTest, RootCanBeReplaced ) {
    JSONWriter writer;
    writer.SetValue( Json::Value( Json::arrayValue ) );
    writer.StartObject( "a" );
    writer.EndObject();
    EXPECT_EQ( "[{\"a\":null}]\n", writer.GetString( false ) );

    // A scalar root is content; an emptied one is not.
    JSONWriter scalar;
    JSONSave( scalar, "text" );
    EXPECT_TRUE( scalar.HasContent() );
    EXPECT_EQ( "\"text\"\n", scalar.GetString( false ) );
    scalar.SetValue( Json::Value( Json::arrayValue ) );
    EXPECT_FALSE( scalar.HasContent() );
}

TEST( JSONWriterTest, ScalarSavers ) {
    JSONWriter writer;
    writer.StartObject( "time" );
    JSONSave( writer, AbsoluteTime( 86400.0 * 365 + 3723.9 ) );  // the fraction is cut off
    writer.EndObject();
    writer.StartObject( "big" );
    JSONSave( writer, std::numeric_limits<unsigned long>::max() );
    writer.EndObject();
    writer.StartObject( "text" );
    JSONSave( writer, std::string( "a\"b\n" ) );
    writer.EndObject();
    JSONSave( writer, "count", 4294967295u );
    JSONSave( writer, "ratio", 0.5 );
    EXPECT_EQ( R"({"big":18446744073709551615,"count":4294967295,"ratio":0.5,"text":"a\"b\n",)"
               R"("time":"2002-01-01T01:02:03"})"
               "\n",
               writer.GetString( false ) );
}

TEST( JSONWriterTest, OneDocumentAppendedToAnother ) {
    JSONWriter inner;
    JSONSave( inner, "id", 1u );
    JSONWriter outer;
    outer.StartContainer( "list" );
    outer.GetCurrentObject().append( inner.GetRoot() );
    outer.EndContainer();
    EXPECT_EQ( "{\"list\":[{\"id\":1}]}\n", outer.GetString( false ) );
}

}  // namespace

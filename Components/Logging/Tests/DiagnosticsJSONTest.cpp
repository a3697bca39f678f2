// DiagnosticsJSONTest.cpp - diagnostic groups and their JSON documents.

#include "Logging/DiagnosticsJSON.h"

#include <json/reader.h>
#include <json/value.h>

#include <boost/filesystem.hpp>
#include <boost/filesystem/fstream.hpp>
#include <gtest/gtest.h>

#include "Foundation/FileUtilities.h"
#include "XML/JSONWriter.h"

namespace {

std::string WriteList( std::vector<ServerDiagnosticData> const& groups ) {
    boost::filesystem::path const path = boost::filesystem::temp_directory_path() /
                                         boost::filesystem::unique_path( "diagjson-%%%%%%%%.json" );
    {
        boost::filesystem::ofstream stream( path );
        SerializeServerDiagnosticsAsJSON( stream, groups );
    }
    boost::filesystem::ifstream in( path );
    std::string const text( ( std::istreambuf_iterator<char>( in ) ),
                            std::istreambuf_iterator<char>() );
    boost::filesystem::remove( path );
    return text;
}

Json::Value Parse( std::string const& text ) {
    Json::Value value;
    Json::Reader reader;
    EXPECT_TRUE( reader.parse( text, value ) ) << text;
    return value;
}

}  // namespace

TEST( ServerDiagnosticDataTest, PairsAreOrderedByKeyAndReplacedWhole ) {
    ServerDiagnosticData data( "SOAP Server", 3 );
    data.AddKeyValue( "b", 0u );
    data.AddKeyValue( "a", "x" );
    data.AddKeyValue( "b", true );
    data.AddKeyValue( "c", 4294967296ul );
    data.AddMessage( "m" );
    data.AddMessage( "m" );

    EXPECT_EQ( "SOAP Server", data.GetName() );
    EXPECT_EQ( 3u, data.GetVerbosity() );
    std::vector<std::pair<std::string, std::string>> const expected = {
        { "a", "x" }, { "b", "true" }, { "c", "4294967296" } };
    EXPECT_EQ( expected, data.Entries() );
    EXPECT_EQ( ServerDiagnosticData::FormatBool, data.GetValues().at( "b" ).second );
    EXPECT_EQ( ServerDiagnosticData::FormatText, data.GetValues().at( "a" ).second );
    EXPECT_EQ( 2u, data.GetMessages().size() );

    ServerDiagnosticData other;
    swap( data, other );
    EXPECT_EQ( "SOAP Server", other.GetName() );
    EXPECT_TRUE( data.GetValues().empty() );
    EXPECT_EQ( "", data.GetName() );
}

TEST( ServerDiagnosticDataTest, UnsignedValuesAreDigitsWhateverTheLocale ) {
    ServerDiagnosticData data;
    data.AddKeyValue( "zero", 0u );
    data.AddKeyValue( "big", 1234567u );
    EXPECT_EQ( "0", data.GetValues().at( "zero" ).first );
    EXPECT_EQ( "1234567", data.GetValues().at( "big" ).first );
    EXPECT_EQ( ServerDiagnosticData::FormatNumber, data.GetValues().at( "big" ).second );
}

TEST( DiagnosticsJSONTest, EmptyListHasEmptyInfo ) {
    Json::Value const root = Parse( WriteList( {} ) );
    ASSERT_TRUE( root.isObject() );
    EXPECT_EQ( std::vector<std::string>{ "info" }, root.getMemberNames() );
    EXPECT_TRUE( root["info"].isArray() );
    EXPECT_EQ( 0u, root["info"].size() );
}

TEST( DiagnosticsJSONTest, ValuesRenderByFormat ) {
    ServerDiagnosticData data( "Connections: Hub Incoming", 0 );
    data.AddKeyValue( "big", 4294967296ul );
    data.AddKeyValue( "abc", "abc", ServerDiagnosticData::FormatNumber );
    data.AddKeyValue( "empty", "", ServerDiagnosticData::FormatNumber );
    data.AddKeyValue( "True", "True", ServerDiagnosticData::FormatBool );
    data.AddKeyValue( "one", "1", ServerDiagnosticData::FormatBool );
    data.AddKeyValue( "yes", true );
    data.AddKeyValue( "array", "[1,2]", ServerDiagnosticData::FormatJSON );
    data.AddKeyValue( "bad", "not json", ServerDiagnosticData::FormatJSON );
    data.AddKeyValue( "four", "4", static_cast<ServerDiagnosticData::ValueFormat>( 4 ) );
    data.AddKeyValue( "five", "5", static_cast<ServerDiagnosticData::ValueFormat>( 5 ) );
    data.AddKeyValue( "path/x-y:z", "t" );
    data.AddMessage( "never written" );

    std::string const text = WriteList( { data } );
    EXPECT_EQ( std::string::npos, text.find( "never written" ) );
    EXPECT_EQ( '\n', text.back() );
    EXPECT_NE( std::string::npos, text.find( "\"info\" : [" ) );
    Json::Value const root = Parse( text );
    ASSERT_EQ( 1u, root["info"].size() );
    Json::Value const& group = root["info"][0];
    EXPECT_EQ( std::vector<std::string>{ "Connections:_Hub_Incoming" }, group.getMemberNames() );
    Json::Value const& pairs = group["Connections:_Hub_Incoming"];
    // Key order: True abc array bad big empty four one path/x-y:z yes; "five" is left out.
    ASSERT_EQ( 10u, pairs.size() );
    EXPECT_FALSE( pairs[0]["True"].asBool() );
    EXPECT_TRUE( pairs[0]["True"].isBool() );
    EXPECT_EQ( 0u, pairs[1]["abc"].asUInt64() );
    EXPECT_TRUE( pairs[1]["abc"].isUInt64() );
    ASSERT_TRUE( pairs[2]["array"].isArray() );
    EXPECT_EQ( 2, pairs[2]["array"][1].asInt() );
    EXPECT_EQ( "not json", pairs[3]["bad"].asString() );
    EXPECT_EQ( 4294967296ull, pairs[4]["big"].asUInt64() );
    EXPECT_EQ( 0u, pairs[5]["empty"].asUInt64() );
    EXPECT_EQ( "4", pairs[6]["four"].asString() );
    EXPECT_FALSE( pairs[7]["one"].asBool() );
    EXPECT_EQ( "t", pairs[8]["path/x-y:z"].asString() );
    EXPECT_TRUE( pairs[9]["yes"].asBool() );
}

TEST( DiagnosticsJSONTest, GroupsKeepListOrderAndBlankKeysSortBeforeUnderscores ) {
    ServerDiagnosticData first( "Counters", 0 );
    first.AddKeyValue( "a_b", "second" );
    first.AddKeyValue( "a b", "first" );
    ServerDiagnosticData empty( "Counters", 0 );

    Json::Value const root = Parse( WriteList( { first, empty } ) );
    ASSERT_EQ( 2u, root["info"].size() );
    Json::Value const& pairs = root["info"][0]["Counters"];
    ASSERT_EQ( 2u, pairs.size() );
    EXPECT_EQ( "first", pairs[0]["a_b"].asString() );
    EXPECT_EQ( "second", pairs[1]["a_b"].asString() );
    EXPECT_TRUE( root["info"][1]["Counters"].isArray() );
    EXPECT_EQ( 0u, root["info"][1]["Counters"].size() );
}

TEST( DiagnosticsJSONTest, JSONSaveUnderAnotherMember ) {
    JSONWriter writer;
    writer.StartContainer( "Diagnostics" );
    ServerDiagnosticData data( "DB Connection Pool Primary", 0 );
    data.AddKeyValue( "Open", 2u );
    JSONSave( writer, data );
    writer.EndContainer();
    Json::Value const root = Parse( writer.GetString( false ) );
    EXPECT_EQ( 2u, root["Diagnostics"][0]["DB_Connection_Pool_Primary"][0]["Open"].asUInt() );
}

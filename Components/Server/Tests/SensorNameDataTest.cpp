// SensorNameDataTest.cpp - sensor name records: names, columns, equality, and the XML and JSON
// forms of a column.

#include "Server/Strings/SensorNameData.h"

#include <json/value.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "XML/JSONWriter.h"
#include "XML/XMLWriter.h"

namespace {

using Op = QueryMessage::FilterOperation;

SensorNameData Sensor( std::string const& name = "Disk Free" ) {
    return SensorNameData( 17, name, Op::NumericInteger, true, "|", "{}", 40 );
}

std::vector<unsigned> Indexes( SensorNameData const& sensor ) {
    std::vector<unsigned> indexes;
    for ( SubColumnData const& column : sensor.subcolumns ) {
        indexes.push_back( column.index );
    }
    return indexes;
}

std::string AsXML( SubColumnData const& column ) {
    std::string out;
    {
        XMLWriter writer( out, XMLWriter::NO_SIZE_LIMIT );
        writer.StartElement( "subcolumn", {} );
        XMLSave( writer, column );
        writer.EndElement();
    }
    return out;
}

Json::Value AsJSON( SubColumnData const& column ) {
    JSONWriter writer;
    writer.StartObject( "subcolumn" );
    JSONSave( writer, column );
    writer.EndObject();
    return writer.GetRoot()["subcolumn"];
}

}  // namespace

TEST( SensorNameDataTest, TheLowerCaseNameFollowsTheNameAndTheDisplayNameStaysTheFirst ) {
    SensorNameData sensor = Sensor( "Disk FREE \xC3\x84" );
    EXPECT_EQ( sensor.name, "Disk FREE \xC3\x84" );
    // Only A to Z change: UTF-8 bytes stay as they are.
    EXPECT_EQ( sensor.lower_case_name, "disk free \xC3\x84" );
    EXPECT_EQ( sensor.display_name, "Disk FREE \xC3\x84" );
    EXPECT_EQ( sensor.query, "" );
    EXPECT_EQ( sensor.hash, 17u );
    EXPECT_EQ( sensor.max_strings, 40u );
    EXPECT_EQ( sensor.parameter_definition, "{}" );
    EXPECT_TRUE( sensor.subcolumns.empty() );

    sensor.SetName( "Other NAME" );
    EXPECT_EQ( sensor.name, "Other NAME" );
    EXPECT_EQ( sensor.lower_case_name, "other name" );
    EXPECT_EQ( sensor.display_name, "Disk FREE \xC3\x84" );
}

TEST( SensorNameDataTest, AColumnReplacesTheOneOfItsIndexInPlaceOrGoesToTheEnd ) {
    SensorNameData sensor = Sensor();
    sensor.AddSubColumn( "a", 0, Op::String, true, false, false );
    sensor.AddSubColumn( "b", 2, Op::String, true, false, false );
    sensor.AddSubColumn( "c", 1, Op::String, true, false, false );
    sensor.AddSubColumn( "B", 2, Op::Version, false, true, true );
    EXPECT_EQ( Indexes( sensor ), ( std::vector<unsigned>{ 0, 2, 1 } ) );
    SubColumnData const& replaced = sensor.subcolumns[1];
    EXPECT_EQ( replaced.name, "B" );
    EXPECT_EQ( replaced.value_type, Op::Version );
    EXPECT_FALSE( replaced.ignore_case_flag );
    EXPECT_TRUE( replaced.hidden_flag );
    EXPECT_TRUE( replaced.exclude_from_parse_flag );

    sensor.AddSubColumn( "d", 3, Op::String, true, false, false );
    EXPECT_EQ( Indexes( sensor ), ( std::vector<unsigned>{ 0, 2, 1, 3 } ) );
    sensor.DeleteSubColumn( 9 );
    EXPECT_EQ( Indexes( sensor ), ( std::vector<unsigned>{ 0, 2, 1, 3 } ) );
    sensor.DeleteSubColumn( 2 );
    EXPECT_EQ( Indexes( sensor ), ( std::vector<unsigned>{ 0, 1, 3 } ) );
}

TEST( SensorNameDataTest, RecordsCompareWithoutTheirCapAndWithTheOrderOfTheirColumns ) {
    SensorNameData a = Sensor();
    SensorNameData b = Sensor();
    b.max_strings = 99;
    EXPECT_TRUE( a == b );
    EXPECT_FALSE( a != b );

    a.AddSubColumn( "x", 0, Op::String, true, false, false );
    a.AddSubColumn( "y", 1, Op::String, true, false, false );
    b.AddSubColumn( "y", 1, Op::String, true, false, false );
    b.AddSubColumn( "x", 0, Op::String, true, false, false );
    EXPECT_TRUE( a != b );

    struct {
        char const* field;
        void ( *change )( SensorNameData& );
    } const cases[] = {
        { "name", []( SensorNameData& s ) { s.name += "!"; } },
        { "display name", []( SensorNameData& s ) { s.display_name = "shown"; } },
        { "query", []( SensorNameData& s ) { s.query = "q"; } },
        { "delimiter", []( SensorNameData& s ) { s.delimiter = ","; } },
        { "parameters", []( SensorNameData& s ) { s.parameter_definition = ""; } },
        { "hash", []( SensorNameData& s ) { s.hash = 18; } },
        { "value type", []( SensorNameData& s ) { s.value_type = Op::String; } },
        { "case", []( SensorNameData& s ) { s.ignore_case_flag = false; } },
        { "column", []( SensorNameData& s ) { s.AddSubColumn( "z", 0, Op::String, true, true, false ); } },
    };
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.field );
        SensorNameData changed = Sensor();
        changed.AddSubColumn( "z", 0, Op::String, true, false, false );
        SensorNameData const same = changed;
        c.change( changed );
        EXPECT_TRUE( changed != same );
    }
}

TEST( SensorNameDataTest, AColumnIsWrittenAsSixElementsInXML ) {
    EXPECT_EQ( AsXML( SubColumnData() ),
               "<subcolumn><name></name>\n<index>4294967295</index>\n<value_type>String</value_type>\n"
               "<ignore_case_flag>1</ignore_case_flag>\n<hidden_flag>0</hidden_flag>\n"
               "<exclude_from_parse_flag>0</exclude_from_parse_flag>\n</subcolumn>\n" );

    SubColumnData column;
    column.name = "Size <MB> & more";
    column.index = 2;
    column.value_type = Op::VariousDate;  // a type without a name
    column.ignore_case_flag = false;
    column.hidden_flag = true;
    column.exclude_from_parse_flag = true;
    EXPECT_EQ( AsXML( column ),
               "<subcolumn><name>Size &lt;MB&gt; &amp; more</name>\n<index>2</index>\n"
               "<value_type></value_type>\n<ignore_case_flag>0</ignore_case_flag>\n"
               "<hidden_flag>1</hidden_flag>\n<exclude_from_parse_flag>1</exclude_from_parse_flag>\n"
               "</subcolumn>\n" );
}

TEST( SensorNameDataTest, AColumnIsWrittenAsSixMembersInJSON ) {
    Json::Value const plain = AsJSON( SubColumnData() );
    EXPECT_EQ( plain.getMemberNames(),
               ( std::vector<std::string>{ "exclude_from_parse_flag", "hidden_flag",
                                           "ignore_case_flag", "index", "name", "value_type" } ) );
    EXPECT_EQ( plain["name"], Json::Value( "" ) );
    EXPECT_EQ( plain["index"], Json::Value( 4294967295u ) );
    EXPECT_EQ( plain["value_type"], Json::Value( "String" ) );
    EXPECT_EQ( plain["ignore_case_flag"], Json::Value( true ) );
    EXPECT_EQ( plain["hidden_flag"], Json::Value( false ) );
    EXPECT_EQ( plain["exclude_from_parse_flag"], Json::Value( false ) );

    SubColumnData column;
    column.value_type = static_cast<Op::OperatorType>( 12 );
    EXPECT_TRUE( AsJSON( column )["value_type"].isNull() );
}

TEST( SensorNameDataTest, ValueTypesHaveTheNamesTheAPIUses ) {
    std::vector<std::string> names;
    for ( unsigned type = 0; type <= 12; ++type ) {
        char const* name = ValueTypeName( static_cast<Op::OperatorType>( type ) );
        names.push_back( name == nullptr ? "-" : name );
    }
    EXPECT_EQ( names, ( std::vector<std::string>{ "Hash", "String", "Version", "Numeric", "DAZDate",
                                                  "IPAddress", "WMIDate", "TimeDiff", "DataSize",
                                                  "NumericInteger", "-", "RegexMatch", "-" } ) );
}

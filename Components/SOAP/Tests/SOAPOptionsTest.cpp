// SOAPOptionsTest.cpp - the request options and result options with their defaults, clamps and
// odd inputs, their echo, and the operator type and aggregation names.

#include <gtest/gtest.h>

#include <climits>
#include <json/value.h>

#include "SOAP/Requests/OperatorTypeNames.h"
#include "SOAP/Requests/SOAPOptions.h"
#include "SOAP/Requests/SOAPRequestData.h"
#include "SOAP/Requests/SOAPResultOptions.h"
#include "XML/JSONWriter.h"
#include "XML/XMLWriter.h"

namespace {

// The options element of "<options>" + inner + "</options>", parsed as a request would be.
class ParsedOptions {
public:
    explicit ParsedOptions( std::string const& inner )
        : m_body( "<options xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">" + inner +
                  "</options>" ),
          m_data( m_body ) {
        EXPECT_EQ( 1, ParseXML( m_data ).first ) << m_body;
    }

    KorvelSOAPTagData const& Element() const { return m_data.GetDocumentElement(); }

private:
    std::string m_body;
    SOAPRequestData m_data;
};

}  // namespace

TEST( SOAPOptionsTest, NothingLoadedGivesTheDefaults ) {
    SOAPOptions const options;
    EXPECT_FALSE( options.IsLoaded() );
    EXPECT_FALSE( options.HasOption( "row_count" ) );
    EXPECT_EQ( "", options.GetOptionString( "row_count" ) );
    EXPECT_TRUE( options.GetOption( "flag", true ) );
    EXPECT_EQ( 17, options.GetOption<int>( "row_count", 17 ) );
    EXPECT_EQ( 0u, options.GetPageRowCount() );
    EXPECT_EQ( 0u, options.GetPageRowStart() );
    EXPECT_EQ( 4294967295u, options.GetCacheID() );
    EXPECT_EQ( "", options.GetCacheIDString() );
    EXPECT_FALSE( options.UsingPagination() );
    EXPECT_FALSE( options.UsingFiltering() );
    EXPECT_EQ( 0.0, options.GetCacheExpiration().Seconds() );

    std::string xml;
    {
        XMLWriter writer( xml, UINT_MAX );
        XMLSave( writer, options );
    }
    EXPECT_EQ( "", xml );
}

TEST( SOAPOptionsTest, OptionsAreReadWithTheirRules ) {
    struct Case {
        std::string inner;
        std::uint32_t rowStart;
        std::uint32_t rowCount;
        bool hasRowCount;
        std::uint32_t cacheID;
        std::string cacheIDString;
        double expiration;
        bool cdata;
        std::vector<int> sortOrder;
        std::vector<std::string> sortFields;
    };
    Case const cases[] = {
        { "", 0, 4294967295u, false, 4294967295u, "", 0, false, {}, {} },
        { "<row_start>5</row_start><row_count>10</row_count><cache_id>42</cache_id>",
          5, 10, true, 42, "42", 0, false, {}, {} },
        // An unreadable count is the default -1, yet present.
        { "<row_count>10x</row_count><cache_id>abc</cache_id>",
          0, 4294967295u, true, 4294967295u, "", 0, false, {}, {} },
        { "<row_start>-1</row_start><cache_id>-1</cache_id>",
          4294967295u, 4294967295u, false, 4294967295u, "", 0, false, {}, {} },
        { "<cache_expiration>900</cache_expiration>", 0, 4294967295u, false, 4294967295u, "",
          600, false, {}, {} },
        { "<cache_expiration>-5</cache_expiration>", 0, 4294967295u, false, 4294967295u, "",
          600, false, {}, {} },
        { "<cache_expiration>30</cache_expiration>", 0, 4294967295u, false, 4294967295u, "",
          30, false, {}, {} },
        { "<return_cdata_flag>True</return_cdata_flag>", 0, 4294967295u, false, 4294967295u,
          "", 0, false, {}, {} },
        { "<return_cdata_flag>true</return_cdata_flag>", 0, 4294967295u, false, 4294967295u,
          "", 0, true, {}, {} },
        { "<return_cdata_flag>1</return_cdata_flag>", 0, 4294967295u, false, 4294967295u, "",
          0, true, {}, {} },
        { "<sort_order>2,0,x,-3</sort_order><cache_sort_fields>a,,b</cache_sort_fields>", 0,
          4294967295u, false, 4294967295u, "", 0, false, { 2, -3 }, { "a", "b" } },
        // A blank after a comma makes that piece unreadable; a leading comma an empty field.
        { "<sort_order>3, 4,+5</sort_order><cache_sort_fields>,a,b,</cache_sort_fields>", 0,
          4294967295u, false, 4294967295u, "", 0, false, { 3, 5 }, { "", "a", "b" } },
        // Given twice: the readers that absorb it give their defaults.
        { "<row_count>1</row_count><row_count>2</row_count><sort_order>1</sort_order>"
          "<sort_order>2</sort_order><cache_id>1</cache_id><cache_id>2</cache_id>",
          0, 4294967295u, true, 4294967295u, "", 0, false, {}, {} },
    };
    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.inner );
        ParsedOptions const parsed( c.inner );
        SOAPOptions const options( parsed.Element() );
        EXPECT_TRUE( options.IsLoaded() );
        EXPECT_EQ( c.rowStart, options.GetPageRowStart() );
        EXPECT_EQ( c.rowCount, options.GetPageRowCount() );
        EXPECT_EQ( c.hasRowCount, options.HasRowCount() );
        EXPECT_EQ( c.cacheID, options.GetCacheID() );
        EXPECT_EQ( c.cacheIDString, options.GetCacheIDString() );
        EXPECT_EQ( c.expiration, options.GetCacheExpiration().Seconds() );
        EXPECT_EQ( c.cdata, options.GetReturnCDataFlag() );
        EXPECT_EQ( c.sortOrder, options.GetSortOrder() );
        EXPECT_EQ( c.sortFields, options.GetSortFields() );
    }
}

TEST( SOAPOptionsTest, GenericReadersAndTheEcho ) {
    ParsedOptions const parsed(
        "<row_count>5</row_count><cache_id a=\"1\">7</cache_id>"
        "<twice>1</twice><twice>1</twice><nil_one xsi:nil=\"true\">true</nil_one>"
        "<big>4294967295</big><negative>-2</negative><plus>+3</plus><sign>-</sign>"
        "<include_user_details>1</include_user_details>" );
    SOAPOptions const options( parsed.Element() );
    EXPECT_TRUE( options.HasCacheID() );
    EXPECT_TRUE( options.IncludeUserDetails() );
    EXPECT_FALSE( options.GetOption( "twice", false ) );
    EXPECT_EQ( 9, options.GetOption<int>( "twice", 9 ) );
    EXPECT_THROW( options.GetOptionString( "twice" ), TooManyTagsWithSameName );
    EXPECT_FALSE( options.HasOption( "nil_one" ) );
    EXPECT_EQ( "true", options.GetOptionString( "nil_one" ) );
    EXPECT_TRUE( options.GetOption( "nil_one", false ) );
    EXPECT_FALSE( options.GetOption( "", true ) == false );
    EXPECT_EQ( 9, options.GetOption<int>( "big", 9 ) );
    EXPECT_EQ( 4294967295u, options.GetOption<unsigned>( "big", 9u ) );
    EXPECT_EQ( -2, options.GetOption<int>( "negative", 9 ) );
    EXPECT_EQ( 4294967294u, options.GetOption<unsigned>( "negative", 9u ) );
    EXPECT_EQ( 3, options.GetOption<int>( "plus", 9 ) );
    EXPECT_EQ( 9, options.GetOption<int>( "sign", 9 ) );

    options.SetCachExpiration( 3600 );
    EXPECT_EQ( 3600.0, options.GetCacheExpiration().Seconds() );

    std::string xml;
    {
        XMLWriter writer( xml, UINT_MAX );
        XMLSave( writer, options );
    }
    // Grouped by name, attributes dropped, a nil option as an empty element with its text.
    EXPECT_EQ(
        "<big>4294967295</big>\n<cache_id>7</cache_id>\n"
        "<include_user_details>1</include_user_details>\n<negative>-2</negative>\n"
        "<nil_one>true</nil_one>\n<plus>+3</plus>\n<row_count>5</row_count>\n<sign>-</sign>\n"
        "<twice>1</twice>\n"
        "<twice>1</twice>\n",
        xml );
}

TEST( SOAPOptionsTest, CacheFiltersKeepTheirElementsInChildOrder ) {
    ParsedOptions const parsed(
        "<cache_filters><filter><field>b</field></filter><any><field>a</field></any>"
        "<filter><field>c</field></filter></cache_filters>" );
    SOAPOptions options( parsed.Element() );
    ASSERT_TRUE( options.UsingFiltering() );
    std::vector<std::string> fields;
    for ( SOAPCacheFilter const& filter : options.GetCacheFilters() ) {
        fields.push_back( filter.GetElement().GetElementTextUnescaped( "field" ) );
    }
    EXPECT_EQ( ( std::vector<std::string>{ "a", "b", "c" } ), fields );
    options.LoadCacheFilters();
    EXPECT_EQ( 3u, options.GetCacheFilters().size() );

    ParsedOptions const twice( "<cache_filters/><cache_filters/>" );
    EXPECT_THROW( SOAPOptions{ twice.Element() }, TooManyTagsWithSameName );
}

TEST( SOAPResultOptionsTest, DefaultsAndReadingRules ) {
    SOAPResultOptions const none{ SOAPOptions() };
    EXPECT_TRUE( none.IsLoaded() );
    EXPECT_EQ( 4294967295u, none.GetPageRowCount() );
    EXPECT_EQ( 600, none.sample_frequency );
    EXPECT_EQ( 99, none.pct_done_limit );
    EXPECT_FALSE( none.row_counts_only );
    EXPECT_FALSE( none.hide_errors_flag );
    EXPECT_EQ( std::vector<std::uint32_t>{ 0 }, none.GetAgeRanges() );

    struct RowCountsCase {
        std::string text;
        bool only;
        bool beyondOne;
    };
    RowCountsCase const rowCounts[] = {
        { "1", true, false },
        { "2", true, true },
        // Not a number: the default 0.
        { "true", false, false },
        { "-1", true, true },
    };
    for ( RowCountsCase const& c : rowCounts ) {
        SCOPED_TRACE( c.text );
        ParsedOptions const parsed( "<row_counts_only_flag>" + c.text + "</row_counts_only_flag>" );
        SOAPResultOptions const options( parsed.Element() );
        EXPECT_EQ( c.only, options.row_counts_only );
        EXPECT_EQ( c.beyondOne, options.row_counts_only_beyond_one );
    }

    ParsedOptions const parsed(
        "<pct_done_limit>100x</pct_done_limit><sample_frequency>+300</sample_frequency>"
        "<hide_errors_flag>True</hide_errors_flag><export_flag>1</export_flag>"
        "<context_id>3</context_id><export_leading_text>&lt;</export_leading_text>"
        "<aggregate_by_value_flag>true</aggregate_by_value_flag>" );
    SOAPResultOptions const options( parsed.Element() );
    EXPECT_EQ( 99, options.pct_done_limit );
    EXPECT_EQ( 300, options.sample_frequency );
    EXPECT_FALSE( options.hide_errors_flag );
    EXPECT_TRUE( options.export_flag );
    EXPECT_TRUE( options.aggregate_by_value_flag );
    EXPECT_EQ( 3, options.context_id );
    EXPECT_EQ( "<", options.export_leading_text );

    ParsedOptions const twice( "<export_trailing_text/><export_trailing_text/>" );
    EXPECT_THROW( SOAPResultOptions{ twice.Element() }, TooManyTagsWithSameName );
}

TEST( SOAPResultOptionsTest, AgeRangesAndLoadingFromOptions ) {
    struct Case {
        std::string inner;
        std::vector<std::uint32_t> ranges;
    };
    Case const cases[] = {
        { "<most_recent_flag>1</most_recent_flag>"
          "<recent_result_buckets>60,0,x,3600</recent_result_buckets>",
          { 60, 3600 } },
        { "<recent_result_buckets>60,0,x,3600</recent_result_buckets>", { 0 } },
        { "<most_recent_flag>true</most_recent_flag>", {} },
        { "<most_recent_flag>1</most_recent_flag>"
          "<recent_result_buckets>-1,,5</recent_result_buckets>",
          { 4294967295u, 5 } },
    };
    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.inner );
        ParsedOptions const parsed( c.inner );
        EXPECT_EQ( c.ranges, SOAPResultOptions( parsed.Element() ).GetAgeRanges() );
    }

    ParsedOptions const parsed( "<row_count>5</row_count><sample_count>7</sample_count>" );
    SOAPOptions const options( parsed.Element() );
    SOAPResultOptions const result( options );
    EXPECT_EQ( 5u, result.GetPageRowCount() );
    EXPECT_EQ( 7, result.sample_count );

    // A second load replaces every value.
    SOAPResultOptions reloaded( parsed.Element() );
    ParsedOptions const other( "<context_id>4</context_id>" );
    reloaded.LoadResultOptions( other.Element() );
    EXPECT_EQ( 0, reloaded.sample_count );
    EXPECT_EQ( 4, reloaded.context_id );
    EXPECT_FALSE( reloaded.HasRowCount() );
}

TEST( OperatorTypeNamesTest, NamesAreReadIgnoringCaseAndWrittenBack ) {
    struct ReadCase {
        std::string name;
        unsigned value;
    };
    ReadCase const operators[] = {
        { "Hash", 0 },         { "string", 1 },          { "VERSION", 2 },
        { "numeric", 3 },      { "NUMERIC", 3 },         { "Numeric", 3 },
        { "DAZDate", 4 },      { "ipaddress", 5 },       { "WMIDate", 6 },
        { "TimeDiff", 7 },     { "DataSize", 8 },        { "NumericInteger", 9 },
        { "RegexMatch", 11 },  { "Numeric ", 12 },       { "VariousDate", 12 },
        { "", 12 },            { "NumericDecimal", 12 },
    };
    for ( ReadCase const& c : operators ) {
        SCOPED_TRACE( c.name );
        EXPECT_EQ( c.value, static_cast<unsigned>( GetOperatorTypeEnum( c.name ) ) );
        OperatorType value = QueryMessage::FilterOperation::Hash;
        EXPECT_TRUE( GetObjectFromString( c.name, value ) );
        EXPECT_EQ( c.value, static_cast<unsigned>( value ) );
    }
    ReadCase const aggregations[] = {
        { "Average", 1 }, { "minimum", 2 }, { "MAXIMUM", 3 }, { "count", 4 },
        { "Sum", 5 },     { "sum", 5 },     { "Max", 5 },     { "", 5 },
    };
    for ( ReadCase const& c : aggregations ) {
        SCOPED_TRACE( c.name );
        EXPECT_EQ( c.value, static_cast<unsigned>( GetAggregationTypeEnum( c.name ) ) );
        AggregationType value = AggregationSum;
        EXPECT_TRUE( GetObjectFromString( c.name, value ) );
        EXPECT_EQ( c.value, static_cast<unsigned>( value ) );
    }

    auto const xmlOf = []( auto value ) {
        std::string xml;
        {
            XMLWriter writer( xml, UINT_MAX );
            writer.StartElement( "e", {} );
            XMLSaveEnum( writer, value );
            writer.EndElement();
        }
        return xml;
    };
    auto const jsonOf = []( auto value ) {
        JSONWriter writer;
        writer.StartObject( "e" );
        JSONSaveEnum( writer, value );
        writer.EndObject();
        return writer.GetString( false );
    };
    struct WriteCase {
        unsigned value;
        char const* name;  // nullptr: nothing written
    };
    WriteCase const operatorNames[] = {
        { 0, "Hash" },     { 1, "String" },    { 2, "Version" },  { 3, "Numeric" },
        { 4, "DAZDate" },  { 5, "IPAddress" }, { 6, "WMIDate" },  { 7, "TimeDiff" },
        { 8, "DataSize" }, { 9, "NumericInteger" }, { 10, nullptr }, { 11, "RegexMatch" },
        { 12, nullptr },   { 200, nullptr },
    };
    WriteCase const aggregationNames[] = { { 0, "Sum" },     { 1, "Average" }, { 2, "Minimum" },
                                           { 3, "Maximum" }, { 4, "Count" },   { 5, nullptr } };
    auto const checkWritten = [&]( auto const& cases, auto type ) {
        for ( WriteCase const& c : cases ) {
            SCOPED_TRACE( c.value );
            auto const value = static_cast<decltype( type )>( c.value );
            std::string const name = c.name == nullptr ? "" : c.name;
            EXPECT_EQ( "<e>" + name + "</e>\n", xmlOf( value ) );
            EXPECT_EQ( c.name == nullptr ? "{\"e\":null}\n" : "{\"e\":\"" + name + "\"}\n",
                       jsonOf( value ) );
        }
    };
    checkWritten( operatorNames, OperatorType{} );
    checkWritten( aggregationNames, AggregationType{} );

    std::string xml;
    {
        XMLWriter writer( xml, UINT_MAX );
        writer.StartElement( "e", {} );
        SerializeOperatorEnum( writer, QueryMessage::FilterOperation::NumericInteger );
        writer.EndElement();
    }
    EXPECT_EQ( "<e>NumericInteger</e>\n", xml );
}

TEST( OperatorTypeNamesTest, StoredNumbersNarrowToMembers ) {
    struct Case {
        std::uint32_t stored;
        unsigned operatorType;
        unsigned aggregation;
    };
    Case const cases[] = {
        { 0, 0, 0 },   { 3, 3, 3 },     { 4, 4, 4 },     { 7, 7, 4 },       { 10, 10, 4 },
        { 11, 11, 4 }, { 12, 1, 4 },    { 255, 1, 4 },   { 256, 0, 0 },     { 0x10B, 11, 4 },
        { 0xFFFFFFFFu, 1, 4 },
    };
    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.stored );
        EXPECT_EQ( c.operatorType, static_cast<unsigned>( GetSensorResultType( c.stored ) ) );
        EXPECT_EQ( c.aggregation, static_cast<unsigned>( GetSensorAggregationType( c.stored ) ) );
    }
}

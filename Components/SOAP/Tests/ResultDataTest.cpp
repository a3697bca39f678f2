// ResultDataTest.cpp - result caches and their last access, and the readers of request elements
// that the result summaries use.

#include <gtest/gtest.h>

#include "SOAP/Content/XMLLoad.h"
#include "SOAP/Requests/KorvelSOAPTagData.h"
#include "SOAP/Results/AtomicExchangeable.h"
#include "SOAP/Results/ResultCache.h"

TEST( ResultCacheTest, CopiesEveryFieldAndTheLastAccessedMinute ) {
    ResultCache cache;
    EXPECT_TRUE( cache.IsLastAccessedOlderThan( StartOfGregorianYear( 1990 ) ) );
    cache.reportIDSet = { 4 };
    cache.computerToResultMap[9].computerID = 9;
    cache.howHashToCountMap[5] = 6;
    cache.mostRecentQIDAndTimeMap[9] = { 12, AbsoluteTime( 3 ) };
    cache.whatHashVector = { 0, 8 };
    cache.tested = 1;
    cache.passed = 2;
    cache.mr_tested = 3;
    cache.mr_passed = 4;
    cache.reportCount = 5;
    cache.noFilterFlag = true;
    cache.UpdateLastAccessedMinute( 1 );

    ResultCache const copy( cache );
    ResultCache moved( std::move( cache ) );
    for ( ResultCache const* c : { &copy, static_cast<ResultCache const*>( &moved ) } ) {
        EXPECT_EQ( std::set<std::uint32_t>{ 4 }, c->reportIDSet );
        EXPECT_EQ( 9u, c->computerToResultMap.at( 9 ).computerID );
        EXPECT_EQ( 6u, c->howHashToCountMap.at( 5 ) );
        EXPECT_EQ( 12u, c->mostRecentQIDAndTimeMap.at( 9 ).first );
        EXPECT_EQ( ( std::vector<std::uint32_t>{ 0, 8 } ), c->whatHashVector );
        EXPECT_EQ( 15u, c->tested + c->passed + c->mr_tested + c->mr_passed + c->reportCount );
        EXPECT_TRUE( c->noFilterFlag );
        EXPECT_EQ( 1u, c->LastAccessedMinute() );
    }
    // Minute 1 starts at 2000-01-01T00:01:00Z.
    AbsoluteTime const minuteOne = StartOfGregorianYear( 2000 ) + TimeDifference( 60 );
    EXPECT_FALSE( copy.IsLastAccessedOlderThan( minuteOne ) );
    EXPECT_TRUE( copy.IsLastAccessedOlderThan( minuteOne + TimeDifference( 0.5 ) ) );
}

TEST( XMLLoadTest, ReadsNamedChildrenAndKeepsTheValueOtherwise ) {
    struct Case {
        char const* text;
        bool hasUnsigned;
        unsigned unsignedValue;
        bool hasBool;
        bool boolValue;
    } const cases[] = {
        { "12", true, 12, false, false },
        { "+7", true, 7, false, false },
        { "-1", true, 4294967295u, false, false },
        { "12a", false, 0, false, false },
        { " 12", false, 0, false, false },
        { "", false, 0, false, false },
        { "4294967296", false, 0, false, false },
        { "1", true, 1, true, true },
        { "0", true, 0, true, false },
        { "0001", true, 1, true, true },
        { "+1", true, 1, true, true },
        { "-0", true, 0, true, false },
        { "true", false, 0, false, false },
        { "2", true, 2, false, false },
    };
    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.text );
        KorvelSOAPTagData root( nullptr, "result_info", "" );
        root.AddChild( "urn:KorvelSOAP:value" )->SetText( c.text );
        unsigned number = 99;
        XMLLoad<unsigned int, KorvelSOAPTagData>( root, "value", number );
        EXPECT_EQ( c.hasUnsigned ? c.unsignedValue : 99u, number );
        bool flag = true;
        bool other = false;
        XMLLoad<bool, KorvelSOAPTagData>( root, "value", flag );
        XMLLoad<bool, KorvelSOAPTagData>( root, "value", other );
        EXPECT_EQ( c.hasBool ? c.boolValue : true, flag );
        EXPECT_EQ( c.hasBool ? c.boolValue : false, other );
    }
    // A missing or nil child leaves the value; two children are refused.
    KorvelSOAPTagData root( nullptr, "result_info", "" );
    KorvelSOAPTagData* nil = root.AddChild( "nil_one" );
    nil->SetAttribute( "nil", "TRUE" );
    nil->SetText( "5" );
    root.AddChild( "twice" )->SetText( "1" );
    root.AddChild( "twice" )->SetText( "2" );
    unsigned number = 99;
    XMLLoad<unsigned int, KorvelSOAPTagData>( root, "missing", number );
    XMLLoad<unsigned int, KorvelSOAPTagData>( root, "nil_one", number );
    EXPECT_EQ( 99u, number );
    EXPECT_THROW( ( XMLLoad<unsigned int, KorvelSOAPTagData>( root, "twice", number ) ),
                  TooManyTagsWithSameName );
    EXPECT_THROW( root.GetTag( "missing" ), TagNotFound );
    EXPECT_EQ( "5", root.GetTag( "nil_one" ).GetText() );
}

TEST( AtomicExchangeableTest, ExchangesAndCountsAnsweringThePreviousValue ) {
    AtomicExchangeable<unsigned> value( 5 );
    EXPECT_EQ( 5u, value.Exchange( 1 ) );
    EXPECT_EQ( 1u, value.Increment() );
    EXPECT_EQ( 2u, value.Decrement() );
    EXPECT_EQ( 1u, value.Get() );
}

// ResultCacheSerializationTest.cpp - wire forms of the result-cache file's records.

#include <string>

#include <gtest/gtest.h>

#include "Protobuf/ResultCacheSerialization.pb.h"
#include "Protobuf/Tests/WireBytes.h"

namespace {

using namespace ResultCacheSerialization;

TEST( ResultCacheSerializationTest, ReportRecord ) {
    SerializationData record;
    ReportMapEntry& report = *record.mutable_report();
    report.set_key( 7 );
    ResultCacheData& cache = *report.mutable_value();
    cache.set_tested( 2 );
    cache.set_passed( 1 );
    cache.set_mr_tested( 2 );
    cache.set_mr_passed( 2 );
    cache.set_reportcount( 1 );
    cache.set_nofilterflag( false );
    cache.add_reportidset( 9 );
    MostRecentQIDAndTimeEntry& provenance = *cache.add_mostrecentqidandtimemap();
    provenance.set_key( 4 );
    provenance.set_questionid( 7 );
    provenance.set_time( 0 );
    cache.add_whathashvector( 0x10 );

    std::string const bytes =
        "1a 25 08 07 12 21 "
        "08 02 10 01 18 02 20 02 28 01 30 00 "
        "3a 01 09 "
        "52 0d 08 04 10 07 19 00 00 00 00 00 00 00 00 "
        "5a 01 10";
    EXPECT_EQ( Hex( record.SerializeAsString() ), bytes );

    SerializationData parsed;
    ASSERT_TRUE( parsed.ParseFromString( Bytes( bytes ) ) );
    EXPECT_FALSE( parsed.has_epoch() );
    EXPECT_EQ( parsed.report().value().computertoresultmap_size(), 0 );
    EXPECT_TRUE( parsed.report().value().has_nofilterflag() );
}

TEST( ResultCacheSerializationTest, ContinuationRecordOfOneComputer ) {
    SerializationData record;
    ReportMapEntryContinuation& continuation = *record.mutable_reportcontinuation();
    continuation.set_key( 7 );
    SelectResultEntry& entry = *continuation.add_computertoresultmap();
    entry.set_key( 3 );
    SelectResultData& result = *entry.mutable_value();
    result.add_pluralflags( 0x80 );
    result.mutable_singularresults()->add_results( 5 );
    result.set_computerid( 3 );
    result.set_answertime( 1.5 );

    EXPECT_EQ( Hex( record.SerializeAsString() ),
               "22 1c 08 07 42 18 08 03 12 14 "
               "0a 02 80 01 12 03 0a 01 05 28 03 31 00 00 00 00 00 00 f8 3f" );
}

TEST( ResultCacheSerializationTest, AbsentFieldsReadAsDeclaredDefaults ) {
    SelectResultData result;
    ASSERT_TRUE( result.ParseFromString( "" ) );
    EXPECT_FALSE( result.has_singularresults() );
    EXPECT_EQ( result.singularresults().results_size(), 0 );
    EXPECT_EQ( result.computerid(), 0u );
    EXPECT_EQ( result.answertime(), 0 );

    ResultCacheData cache;
    EXPECT_FALSE( cache.has_tested() );
    EXPECT_EQ( cache.tested(), 0u );
    EXPECT_FALSE( cache.nofilterflag() );
}

}  // namespace

// SensorEvaluationResultTest.cpp - evaluation outcomes and script output split into values.

#include "Client/Sensors/SensorEvaluationResult.h"

#include <gtest/gtest.h>

#include "Client/Questions/HashedString.h"

using Status = SensorEvaluationResult::ResultStatusType;

TEST( SensorEvaluationResultTest, FactoriesFixStatusTextAndTimes ) {
    SensorEvaluationResult::Times times;
    times.elapsedTime = TimeDifference( 2 );
    times.readBytes = 9;

    struct {
        SensorEvaluationResult result;
        Status status;
        char const* error;
        double elapsed;
    } const cases[] = {
        { SensorEvaluationResult(), Status::Failure, "Sensor has not been evaluated", 0 },
        { SensorEvaluationResult::Ok( { "a" }, times ), Status::Ok, "", 2 },
        { SensorEvaluationResult::Timeout( times ), Status::Timeout, "Sensor evaluation timed out",
          2 },
        { SensorEvaluationResult::ProcessLeaked( times ), Status::ProcessLeaked,
          "The sensor leaked a child process", 2 },
        { SensorEvaluationResult::Quarantined(), Status::Quarantined, "The sensor is quarantined",
          0 },
        { SensorEvaluationResult::Failure( "boom", times ), Status::Failure, "boom", 2 },
        { SensorEvaluationResult::NoEngine( "no python" ), Status::NoEngine, "no python", 0 },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.error );
        EXPECT_EQ( c.status, c.result.ResultStatus() );
        EXPECT_EQ( c.error, c.result.ErrorMessage() );
        EXPECT_EQ( c.elapsed, c.result.GetTimes().elapsedTime.Seconds() );
        EXPECT_EQ( c.status == Status::Ok ? 1u : 0u, c.result.Strings().size() );
    }
    SensorEvaluationResult const counted = SensorEvaluationResult::Ok( { "ab", "c", "c" }, times );
    EXPECT_EQ( 3u, counted.UniqueStringCount() );
    EXPECT_EQ( 4u, counted.TotalStringBytes() );
}

TEST( SensorEvaluationResultTest, OutputIsSplitIntoNonEmptyLinesWithPathsReplaced ) {
    struct {
        char const* output;
        std::vector<std::string> strings;
    } const cases[] = {
        { "one\r\n\r\ntwo\n", { "one", "two" } },
        { "", {} },
        { "\r\n\n\r", {} },
        { "\nlead  \n  same\nsame", { "lead  ", "  same", "same" } },
        { "/tmp/run/x.sh\nat /tmp/run/x.sh.out: 1", { "[filepath]", "at [filepath]: 1" } },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.output );
        EXPECT_EQ( c.strings, ParseSensorResult( c.output, "/tmp/run/x.sh", "/tmp/run/x.sh.out" ) );
    }
    EXPECT_EQ( std::vector<std::string>{ "/tmp/a" }, ParseSensorResult( "/tmp/a\n" ) );
}

TEST( SensorEvaluationResultTest, StringHashesFoldCaseOnRequest ) {
    EXPECT_EQ( HashedString::Hash( "Linux" ), CalculateHash( "Linux", false ) );
    EXPECT_EQ( HashedString::Hash( "linux" ), CalculateHash( "LiNuX", true ) );
    EXPECT_EQ( HashedString::HashWithCaseFlag( "MiXeD 42", true ),
               CalculateHash( "MiXeD 42", true ) );
}

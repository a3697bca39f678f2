// MessageLogLinesTest.cpp - the log lines of received and sent messages.

#include "Client/Questions/MessageLogLines.h"

#include <string>

#include <gtest/gtest.h>

#include "Foundation/LogStream.h"
#include "TestSupport/CapturedLog.h"

namespace {

template <typename T>
std::string Line( T const& message ) {
    CapturedLog log;
    KORVEL_LOG( 0, message );
    return log.AllText();
}

TEST( MessageLogLinesTest, EachMessageOnOneLine ) {
    QueryMessage question( 5, 6, 77, 0, 0, AbsoluteTime( 0 ), {}, {}, false, 3, 1, 10, 0, 0, 0, 0,
                           64000, TimeDifference( 0 ), TimeDifference( 0 ), TimeDifference( 0 ), {},
                           { 1, 2 }, { {}, {} }, { TimeDifference( 0 ), TimeDifference( 0 ) },
                           false, false );
    question.tested = 8;
    question.passed = 4;
    question.mrTested = 2;
    question.mrPassed = 1;
    EXPECT_EQ(
        "query message QID 77 ttl=5 hopsPerReport=3 numSelectWhats=2 tested=8 passed=4 "
        "MRtested=2 MRpassed=1",
        Line( question ) );

    KeepAliveMessage keepAlive;
    keepAlive.ttl = 3;
    keepAlive.initialTTL = 9;
    keepAlive.hopsPerReport = 4;
    keepAlive.hopsFromLeader = 2;
    EXPECT_EQ(
        "keepalive message  ttl=3 InitialTTL=9 HopsPerReport=4 HopsFromLeader=2 "
        "ReverseFlag=false",
        Line( keepAlive ) );

    std::pair<ClientSettingMessageClear, ClientSettingMessageSigned> setting;
    setting.first.ttl = 2;
    setting.second.name = "MaxAgeMultiplier";
    setting.second.numericValue = 7;
    setting.second.override = true;
    EXPECT_EQ( "ClientSetting message  ttl=2 Name=MaxAgeMultiplier NumericValue=7 Override=true",
               Line( setting ) );
    setting.second.isText = true;
    setting.second.textValue = "x";
    EXPECT_EQ( "ClientSetting message  ttl=2 Name=MaxAgeMultiplier TextValue=x Override=true",
               Line( setting ) );

    std::pair<AddSensorMessageClear, AddSensorMessageSigned> addSensor;
    addSensor.first.ttl = 1;
    addSensor.second.nameHash = 11;
    addSensor.second.contentHash = 12;
    EXPECT_EQ( "AddSensor message  ttl=1 NameHash=11 ContentHash=12", Line( addSensor ) );

    std::pair<EventValueMessageClear, EventValueMessageSigned> eventValue;
    eventValue.second.event = EventID{ 7, 9 };
    eventValue.second.value = 0.5;
    EXPECT_EQ( "event 7 9 valued at 0.5", Line( eventValue ) );

    std::pair<ValueThresholdMessageClear, ValueThresholdMessageSigned> const controls;
    EXPECT_EQ( "volume controls  1 1 1 1 1 0.666667 0.666667 1 0.02 100 100 0.98 0 1 20 0 20 0.1",
               Line( controls ) );
}

}  // namespace

// HypothesisMessageTextTest.cpp - the log form of an implication message.

#include "Messages/HypothesisMessageText.h"

#include <gtest/gtest.h>

#include "Foundation/LogStream.h"
#include "TestSupport/CapturedLog.h"

TEST( HypothesisMessageTextTest, IdentifierCountersThenEvidence ) {
    Message<Implication> message;
    message.identifier.cause = EventID{ 1, 2 };
    message.identifier.effect = EventID{ 3, 4 };
    message.descendants = 5;
    message.hopBudget = 6;
    CapturedLog log;
    KORVEL_LOG( 0, message );
    KORVEL_LOG( 0, message.identifier );
    KORVEL_LOG( 0, message.evidence );
    std::vector<CapturedStatement> const lines = log.Statements();
    ASSERT_EQ( lines.size(), 3u );
    EXPECT_EQ( lines[0].text, lines[1].text + " (5, 6)    " + lines[2].text );
}

// QuestionReplies.cpp - the kept question messages sent to a registering agent.

#include "Server/Registration/SQLNetConfig.h"

bool SQLNetConfig::DoQuestions( AbsoluteTime,
                                RequestNetConfigMessage const&,
                                MessageEndpoint&,
                                StopInterface*,
                                std::string const&,
                                std::set<unsigned> const& ) {
    return false;
}

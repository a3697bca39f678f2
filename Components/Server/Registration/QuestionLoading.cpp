// QuestionLoading.cpp - the question loader: active questions built into kept query messages.

#include "Server/Registration/SQLNetConfig.h"

void SQLNetConfig::DoLoadQuestions( StopInterface& ) {}

bool SQLNetConfig::GetQuestionsDirtyFlag( SAConnection& ) {
    return false;
}

bool SQLNetConfig::DoQuestions( AbsoluteTime,
                                RequestNetConfigMessage const&,
                                MessageEndpoint&,
                                StopInterface*,
                                std::string const&,
                                std::set<unsigned> const& ) {
    return false;
}

// QuestionLoading.cpp - the question loader: active questions built into kept query messages.

#include "Runtime/ReadWriteLock.h"
#include "Server/Registration/SQLNetConfig.h"

void SQLNetConfig::DoLoadQuestions( StopInterface& ) {}

bool SQLNetConfig::GetQuestionsDirtyFlag( SAConnection& ) {
    return false;
}

void SQLNetConfig::SetSensorsForTesting( std::map<unsigned, SensorEvaluationData> const& definitions,
                                         std::map<unsigned, TimeDifference> const& maxAges ) {
    {
        WriteLock const lock = LockForWriting( *m_contentLock );
        m_sensorDefinitions = definitions;
        m_sensorMaxAges = maxAges;
    }
    m_sensorsLoaded = 1;
}

std::map<unsigned, QueryMessage> SQLNetConfig::GetQuestionMessagesForTesting() const {
    ReadLock const lock = LockForReading( *m_contentLock );
    return m_questionMessages;
}

std::set<unsigned> SQLNetConfig::GetQuestionIdsForTesting() const {
    ReadLock const lock = LockForReading( *m_contentLock );
    return m_questionIds;
}

unsigned SQLNetConfig::GetHighestQuestionIdForTesting() const {
    ReadLock const lock = LockForReading( *m_contentLock );
    return m_highestQuestionId;
}

// QuestionReplies.cpp - the kept question messages sent to a registering agent.

#include "Foundation/LogStream.h"
#include "Messages/MessageIntents.h"
#include "Runtime/ReadWriteLock.h"
#include "Runtime/StopInterface.h"
#include "Server/Registration/RegistrationReply.h"
#include "Server/Registration/SQLNetConfig.h"

bool SQLNetConfig::DoQuestions( AbsoluteTime,
                                RequestNetConfigMessage const&,
                                MessageEndpoint& endpoint,
                                StopInterface* stop,
                                std::string const& label,
                                std::set<unsigned> const& ids ) {
    if ( m_questionsLoaded.Get() == 0 ) {
        KORVEL_LOG( 80, label << ": " << "Skipped sending Questions because not loaded." );
        return false;
    }
    if ( ids.empty() ) {
        return false;
    }
    RegistrationReply reply( m_messageSender, endpoint );
    for ( unsigned id : ids ) {
        QueryMessage message;
        {
            ReadLock const lock = LockForReading( *m_contentLock );
            auto const found = m_questionMessages.find( id );
            if ( found == m_questionMessages.end() ) {
                // Dropped by a load after the ids were chosen.
                continue;
            }
            message = found->second;
        }
        KORVEL_LOG( 40, label << ": " << "Send Init QueryMessage ID=" << message.QuestionID()
                              << ", numSelectWhats=" << message.SelectWhatHashes().size() );
        reply.Add( IntendedForClientControl(), message );
        if ( stop != nullptr && stop->IsStopped() ) {
            return true;
        }
    }
    reply.Flush();
    return false;
}

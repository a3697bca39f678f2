// ActionReplies.cpp - the kept action and action-stop blocks an agent lacks, sent as signed pairs
// with the hop count in their clear parts.

#include "Messages/ActionMessage.h"
#include "Runtime/ReadWriteLock.h"
#include "Runtime/StopInterface.h"
#include "Server/Registration/RegistrationReply.h"
#include "Server/Registration/SQLNetConfig.h"

namespace {

// What differs between the two replies.
struct KeptBlockKind {
    char const* notLoadedText;
    char const* sendText;
};

constexpr KeptBlockKind ACTIONS{ "Skipped sending Actions because not loaded.",
                                 "Send Init ActionMessage ID=" };
constexpr KeptBlockKind ACTION_STOPS{ "Skipped sending ActionStops because not loaded.",
                                      "Send Init ActionStopMessage ID=" };

// Sends the kept block of every id that still has one, in ascending order, each behind a clear
// part C holding the hop count. The lock is held for one lookup and copy at a time, so the loader
// may store and erase blocks between two messages; an id whose block is gone is skipped. True
// when the stop was requested, leaving what is still packed unsent.
template <typename C>
bool SendKeptBlocks( KeptBlockKind const& kind,
                     bool loaded,
                     ReadWriteLock& contentLock,
                     std::map<unsigned, KeptSignedBlock> const& blocks,
                     MessageSender& sender,
                     MessageEndpoint& endpoint,
                     StopInterface* stop,
                     std::string const& label,
                     std::set<unsigned> const& ids,
                     unsigned ttl ) {
    if ( !loaded ) {
        KORVEL_LOG( 80, label << ": " << kind.notLoadedText );
        return false;
    }
    if ( ids.empty() ) {
        return false;
    }
    RegistrationReply reply( sender, endpoint );
    C const clear( ttl );
    for ( unsigned const id : ids ) {
        KeptSignedBlock block;
        {
            ReadLock const lock = LockForReading( contentLock );
            auto const found = blocks.find( id );
            if ( found == blocks.end() ) {
                continue;
            }
            block = found->second;
        }
        KORVEL_LOG( 40, label << ": " << kind.sendText << id );
        reply.AddSignedPair( clear, block );
        if ( stop != nullptr && stop->IsStopped() ) {
            return true;
        }
    }
    reply.Flush();
    return false;
}

}  // namespace

bool SQLNetConfig::DoActions( AbsoluteTime,
                              RequestNetConfigMessage const&,
                              MessageEndpoint& endpoint,
                              StopInterface* stop,
                              std::string const& label,
                              std::set<unsigned> const& ids,
                              unsigned ttl ) {
    return SendKeptBlocks<ActionMessageClear>( ACTIONS, m_actionsLoaded.Get() != 0, *m_contentLock,
                                               m_actionBlocks, m_messageSender, endpoint, stop,
                                               label, ids, ttl );
}

bool SQLNetConfig::DoActionStops( AbsoluteTime,
                                  RequestNetConfigMessage const&,
                                  MessageEndpoint& endpoint,
                                  StopInterface* stop,
                                  std::string const& label,
                                  std::set<unsigned> const& ids,
                                  unsigned ttl ) {
    return SendKeptBlocks<ActionStopMessageClear>(
        ACTION_STOPS, m_actionStopsLoaded.Get() != 0, *m_contentLock, m_actionStopBlocks,
        m_messageSender, endpoint, stop, label, ids, ttl );
}

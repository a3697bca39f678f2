// MessageBatch.h - copies of question messages in arrival order, each question once.

#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "Messages/QueryMessage.h"

// Collects copies of question messages in the order they arrive, taking each question id only
// once, and tracks the contiguous id: the question id up to which ids have arrived without a
// gap. Ids that arrive ahead of a gap are remembered as seen beyond it; the contiguous id
// advances one id at a time, so an id seen beyond is counted only when it arrives again as the
// next one. Id 0 is never taken. Not synchronised: one owner thread.
class MessageBatch {
public:
    MessageBatch() = default;

    // Throws only what copying the message or growing the containers throws; on such a failure
    // the message may be in the batch while the ids are not yet moved on.
    void AddQuestionMessage( QueryMessage const& message );

    std::uint32_t ContiguousIDForTesting() const { return m_contiguousID; }

    std::vector<QueryMessage> const& BatchForTesting() const { return m_batch; }

    std::set<std::uint32_t> const& SeenBeyondForTesting() const { return m_seenBeyond; }

private:
    std::uint32_t m_contiguousID = 0;
    std::vector<QueryMessage> m_batch;
    std::set<std::uint32_t> m_seenBeyond;
};

// NodeCollection.h - the agent's nodes with their observations, and the per-question records of
// answers, times and copies already processed; with the node-state text.

#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Client/Questions/ObservationHistoryCollection.h"
#include "Foundation/Exceptions.h"
#include "Messages/QueryMessage.h"
#include "Runtime/AbsoluteTime.h"

class NoSuchNode : public BasicException {};

class NodeAddressIsTaken : public BasicException {};

class QueryMessageBufferTooSmall : public BasicException {};

// One position of the agent in the peer chain and its observations.
class Node {
public:
    Node() = default;

    explicit Node( std::uint32_t address ) : address( address ) {}

    Interval<AbsoluteTime> NextCleaning() const { return histories.NextCleaning(); }

    void Clean( AbsoluteTime now ) { histories.Clean( now ); }

    void swap( Node& other ) noexcept;
    void swap( std::uint32_t& otherAddress, ObservationHistoryCollection& otherHistories ) noexcept;

    friend bool operator==( Node const&, Node const& ) = default;

    std::uint32_t address = 0;
    ObservationHistoryCollection histories;
};

// The agent's nodes and per-question records. Main work schedule only; the node-state saver
// writes a deep copy on its own thread. Tables a peer can grow are bounded: seen copies go 600 s
// after an expiry of at most a day ahead, and last answers are kept for verified questions only,
// at most MAX_LAST_ANSWERS of them (the oldest stored goes first).
class NodeCollection {
public:
    using MessageID = std::pair<std::uint32_t, std::uint32_t>;

    static constexpr std::size_t MAX_LAST_ANSWERS = 1000;

    // The largest datagram the protocol carries (65,530 bytes) and a margin of 1,024: no stored
    // answer can need more, so a larger buffer size in a node-state text is refused.
    static constexpr std::uint64_t MAX_ANSWER_BUFFER_SIZE = 66554;

    void AddNode( std::uint32_t address, Node const& node );
    Node& AddressToNode( std::uint32_t address );
    Node const& AddressToNode( std::uint32_t address ) const;
    std::uint32_t DefaultNodeAddress() const;
    Node& GetDefaultNode();
    Node const& GetDefaultNode() const;

    std::vector<std::uint32_t> const& NodeOrder() const { return m_nodeOrder; }

    Interval<AbsoluteTime> NextCleaning() const;
    void Clean( AbsoluteTime now );

    QueryMessage const* GetLastAnswer( std::uint32_t questionID ) const;
    // Stores a copy of a verified question's answer, replacing an earlier one; an unverified
    // question's answer is not kept.
    void SetLastAnswer( QueryMessage const& question, bool verified );

    std::size_t LastAnswerCount() const { return m_lastAnswers.size(); }

    // The question IDs that have a last answer, ascending.
    std::vector<std::uint32_t> LastAnswerQuestionIDs() const;

    bool IsDuplicateMessage( std::uint32_t questionID,
                             std::uint32_t first,
                             std::uint32_t second ) const;
    void RecordNewMessageID( std::uint32_t questionID,
                             std::uint32_t first,
                             std::uint32_t second,
                             AbsoluteTime time );

    void MarkTimeFirstSeen( std::uint32_t questionID, AbsoluteTime time );
    AbsoluteTime GetTimeFirstSeen( std::uint32_t questionID ) const;
    void ClearTimeFirstSeen( std::uint32_t questionID );

    void MarkLastContributionTime( std::uint32_t key, AbsoluteTime time );
    AbsoluteTime GetLastContributionTime( std::uint32_t key ) const;

    void SetDiffCheckTime( std::uint32_t questionID, AbsoluteTime time );
    std::optional<AbsoluteTime> GetDiffCheckTime( std::uint32_t questionID ) const;

    std::size_t SeenQuestionCount() const { return m_messageIDTimes.size(); }

    friend std::ostream& operator<<( std::ostream& stream, NodeCollection const& c );
    friend std::istream& operator>>( std::istream& stream, NodeCollection& c );

private:
    struct StoredAnswer {
        QueryMessage answer;
        std::uint64_t sequence;
    };

    std::map<std::uint32_t, Node> m_nodes;
    std::vector<std::uint32_t> m_nodeOrder;
    std::map<std::uint32_t, StoredAnswer> m_lastAnswers;
    // Answers by storing order, so the oldest is dropped first.
    std::map<std::uint64_t, std::uint32_t> m_answerOrder;
    std::uint64_t m_nextSequence = 0;
    std::map<std::uint32_t, AbsoluteTime> m_diffCheckTimes;
    std::map<std::uint32_t, AbsoluteTime> m_lastContributionTimes;
    std::map<std::uint32_t, AbsoluteTime> m_firstSeenTimes;
    std::map<std::uint32_t, std::set<MessageID>> m_seenMessageIDs;
    std::map<std::uint32_t, AbsoluteTime> m_messageIDTimes;
};

// The node-state text (see operator<<) in a byte buffer, for the node-state file.
std::string WriteNodeState( NodeCollection const& c );

// Reads a node-state text; the collection changes only when all of it was read. Throws the
// collection's exceptions; returns false for a text that fails to read.
bool ReadNodeState( std::string const& text, NodeCollection& c );

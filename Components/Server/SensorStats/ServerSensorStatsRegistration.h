// ServerSensorStatsRegistration.h - the sensor statistics questions active now, ready for the
// registration replies.

#pragma once

#include <memory>
#include <set>
#include <vector>

#include "Messages/QueryMessage.h"
#include "Runtime/MutexGuarded.h"

class QueryMessageReceiver;
class ThreadModel;

// One signed statistics question with the id of the statistics message it carries.
struct ServerSensorStatsMessage {
    unsigned id = 0;
    QueryMessage message;
};

// Holds the statistics questions as one immutable state that writers replace whole. Readers take
// the read lock only to copy the state's pointer, so a reply streaming many questions never
// blocks a writer, and a writer builds its state before it takes the write lock. Each
// registration has one writer: AddNew reads and then replaces, so two writers could lose one's
// additions.
class ServerSensorStatsRegistration {
public:
    struct RegistrationState {
        unsigned lowestActiveID = 0;
        unsigned highestActiveID = 0;
        // Ids unique, in the order they were given.
        std::vector<ServerSensorStatsMessage> messages;
    };

    explicit ServerSensorStatsRegistration( ThreadModel const& threadModel );

    ServerSensorStatsRegistration( ServerSensorStatsRegistration const& ) = delete;
    ServerSensorStatsRegistration& operator=( ServerSensorStatsRegistration const& ) = delete;

    // 0 while no question is held.
    unsigned GetLowestActiveID() const;

    unsigned GetHighestActiveID() const;

    // Hands the receiver, in stored order, each question whose id is above highestSeenId.
    void SendMessages( unsigned highestSeenId, QueryMessageReceiver& receiver ) const;

    std::vector<ServerSensorStatsMessage> GetMessages() const;

    // The held messages whose ids are in the set, in stored order.
    std::vector<ServerSensorStatsMessage> GetMessages( std::set<unsigned> const& ids ) const;

    // Publishes the messages, the first of each id winning.
    void Replace( std::vector<ServerSensorStatsMessage> const& messages );

    // The held messages followed by the given ones: an id already held keeps its question.
    void AddNew( std::vector<ServerSensorStatsMessage> const& messages );

    // The statistics questions among the questions: extension questions whose request carries
    // statistics. A question of the extension id whose request is missing or does not parse
    // throws the question's exception.
    static std::vector<ServerSensorStatsMessage> MakeStatsMessages(
        std::vector<QueryMessage> const& questions );

    void Replace( std::vector<QueryMessage> const& questions );

    void AddNew( std::vector<QueryMessage> const& questions );

private:
    using StatePtr = std::shared_ptr<RegistrationState const>;

    StatePtr Snapshot() const;

    ReadWriteGuarded<StatePtr> m_state;
};

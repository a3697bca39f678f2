// NodeProcessingContext.h - the agent's processing of questions: intake, local answers, merging,
// forwarding and reporting, the IDs it has seen, and control messages.

#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Client/Questions/QuestionServices.h"
#include "Client/Questions/SeenIDs.h"
#include "Messages/QueryMessage.h"
#include "Runtime/AbsoluteTime.h"
#include "Runtime/MainWorkSchedule.h"
#include "Runtime/TimeDifference.h"

class AuthenticationVerifier;
class EventValueMessageClear;
class EventValueMessageSigned;
class Node;
class NodeCollection;
class Pseudorandomizer;
class StringHashMessage;
class StringReporter;
class StringRetryMessage;
class ValueSystem;
class ValueThresholdMessageClear;
class ValueThresholdMessageSigned;
struct GlobalKnowledge;
struct ObservationReport;

// One run's question processing over the node's collections and services, which it references
// and which outlive it. Main work schedule only; no locks. Processing a question never throws.
class NodeProcessingContext {
public:
    NodeProcessingContext( NodeOutputInterface& output,
                           NodeCollection& nodes,
                           GlobalKnowledge& knowledge,
                           ValueSystem& values,
                           Pseudorandomizer& random,
                           StringReporter& strings );

    NodeProcessingContext( NodeProcessingContext const& ) = delete;
    NodeProcessingContext& operator=( NodeProcessingContext const& ) = delete;

    // Intake, then forwarding or reporting; exceptions are logged and drop the question.
    void ProcessQueryMessage( QueryMessage& question, PollingSensorGroupInterface& sensors );
    // True when the question should travel on.
    bool DoProcessQueryMessage( QueryMessage& question, PollingSensorGroupInterface& sensors );
    void ProcessExtensionMessage( QueryMessage& question, PollingSensorGroupInterface& sensors );

    // Fills the answer's counts and rows; false when the answer is withheld for stale sensors.
    bool GetLocalAnswers( QueryMessage& answer,
                          bool& overflow,
                          PollingSensorGroupInterface& sensors,
                          AbsoluteTime now,
                          bool forAction );
    // Whether the settings let the question be answered: a signature they require must verify.
    // Sets whether the answer is verified.
    bool SignatureAccepted( QueryMessage const& question, PollingSensorGroupInterface& sensors );
    bool HasStaleFilter( std::uint32_t nodeAddress,
                         Node& node,
                         QueryMessage::FilterGroup const& group,
                         AbsoluteTime now,
                         PollingSensorGroupInterface& sensors );
    bool IsTimeToTrySensor( std::uint32_t sensorHash, AbsoluteTime now, TimeDifference age );

    // The periodic re-sending of questions whose answers changed.
    void SendQuestionsWithDiffs( PollingSensorGroupInterface& sensors );

    void AddHighestQuestionIDSeen( std::uint32_t id ) { m_questionIDs.Add( id ); }

    void AddHighestActionIDSeen( std::uint32_t id ) { m_actionIDs.Add( id ); }

    void AddHighestActionStopIDSeen( std::uint32_t id ) { m_actionStopIDs.Add( id ); }

    bool HasQuestionIDBeenSeen( std::uint32_t id ) const { return m_questionIDs.Has( id ); }

    bool HasActionIDBeenSeen( std::uint32_t id ) const { return m_actionIDs.Has( id ); }

    bool HasActionStopIDBeenSeen( std::uint32_t id ) const { return m_actionStopIDs.Has( id ); }

    std::uint32_t GetHighestQuestionIDSeen() { return m_questionIDs.GetHighest(); }

    std::uint32_t GetHighestActionIDSeen() { return m_actionIDs.GetHighest(); }

    std::uint32_t GetHighestActionStopIDSeen() { return m_actionStopIDs.GetHighest(); }

    void SetHighestQuestionIDSeen( std::uint32_t id ) { m_questionIDs.SetHighest( id ); }

    void SetHighestActionIDSeen( std::uint32_t id ) { m_actionIDs.SetHighest( id ); }

    void SetHighestActionStopIDSeen( std::uint32_t id ) { m_actionStopIDs.SetHighest( id ); }

    void AddStatsIDSeen( std::uint32_t id ) { m_statsIDs.Add( id ); }

    bool HasStatsIDBeenSeen( std::uint32_t id ) const { return m_statsIDs.Has( id ); }

    std::uint32_t GetHighestSensorStatsIDSeen() const { return m_statsIDs.GetHighest(); }

    void SetServerLowestStatsID( std::uint32_t id ) { m_statsIDs.SetServerLowest( id ); }

    void MarkActionDone( std::uint32_t id ) { m_actions.MarkDone( id ); }

    bool IsActionDone( std::uint32_t id ) const { return m_actions.IsDone( id ); }

    std::uint32_t GetActionRetrySeconds( std::uint32_t id ) {
        return m_actions.GetRetrySeconds( id );
    }

    void SetActionNextTime( std::uint32_t id, AbsoluteTime t ) { m_actions.SetNextTime( id, t ); }

    AbsoluteTime GetActionNextTime( std::uint32_t id, AbsoluteTime defaultTime ) const {
        return m_actions.GetNextTime( id, defaultTime );
    }

    WorkReply VerifyAction( WorkEvent const& event,
                            ActionVerificationData const& action,
                            ActionVerificationInterface& evaluation );

    // Files the reports into the nodes' histories, consuming them; nothing while flushing.
    WorkReply ProcessObservationReports( WorkEvent const& event,
                                         std::vector<ObservationReport>& reports );

    NodeOutputInterface& Output() { return m_output; }

    NodeCollection& Nodes() { return m_nodes; }

    GlobalKnowledge& Knowledge() { return m_knowledge; }

    ValueSystem& Values() { return m_values; }

    Pseudorandomizer& Random() { return m_random; }

    StringReporter& Strings() { return m_strings; }

    // Set by processing that needs the run to end; the run's stop check then stops it.
    bool quitFlag = false;

    // Whether the answer being merged belongs to a question with a valid signature: only such
    // answers are kept as last answers.
    bool AnswerVerified() const { return m_answerVerified; }

    std::map<std::uint32_t, AbsoluteTime> const& SensorRequestTimes() const {
        return m_sensorRequestTimes;
    }

    std::map<std::uint32_t, std::uint32_t> const& SensorRetryIntervals() const {
        return m_sensorRetryIntervals;
    }

private:
    enum class Use { Select, Filter };

    // GetLocalAnswers once the signature was accepted.
    bool AnswerFromObservations( QueryMessage& answer,
                                 bool& overflow,
                                 PollingSensorGroupInterface& sensors,
                                 AbsoluteTime now,
                                 bool forAction );

    // Schedules a nearly stale sensor; true when it is stale or undefined.
    bool CheckFreshness( std::uint32_t hash,
                         TimeDifference maxAge,
                         Node& node,
                         AbsoluteTime now,
                         PollingSensorGroupInterface& sensors,
                         Use use );
    void BuildRow( QueryMessage& answer,
                   Node& node,
                   AbsoluteTime now,
                   PollingSensorGroupInterface& sensors );
    void BuildCountingRows( QueryMessage& answer,
                            Node& node,
                            AbsoluteTime now,
                            PollingSensorGroupInterface& sensors,
                            bool& overflow );
    // Reports a copy with the intent of reporting; throws what the output throws.
    void ReportCopy( QueryMessage const& question );
    void RaiseTTL( QueryMessage& question ) const;

    NodeOutputInterface& m_output;
    NodeCollection& m_nodes;
    GlobalKnowledge& m_knowledge;
    ValueSystem& m_values;
    Pseudorandomizer& m_random;
    StringReporter& m_strings;
    SeenIDList m_questionIDs;
    std::map<std::uint32_t, AbsoluteTime> m_sensorRequestTimes;
    std::map<std::uint32_t, std::uint32_t> m_sensorRetryIntervals;
    ActionRetryStates m_actions;
    SeenIDList m_actionIDs;
    SeenIDList m_actionStopIDs;
    SeenStatsIDs m_statsIDs;
    bool m_answerVerified = false;
};

// The most hops a peer's question or string retry may still travel: the network's node count
// as the server last reported it, and a margin for the agents that joined since (and for a count
// not yet known). The agent's own address list is only its neighbourhood, too short a bound.
std::uint32_t HopLimit( double globalNodeCount );

// Folds the answer into the question and remembers it as the question's last answer.
void UpdateCurrentMessage( NodeProcessingContext& context,
                           QueryMessage& question,
                           QueryMessage const& answer,
                           AbsoluteTime now,
                           bool& overflow );
// Equal answers are stored as the last answer (when verified) before false is returned.
bool ResultsAreDifferent( NodeProcessingContext& context,
                          QueryMessage const& lastAnswer,
                          QueryMessage const& answer );

// Management-group helpers: parametrised sensors and signatures.
void CheckForParams( QueryMessage::FilterGroup const& group,
                     PollingSensorGroupInterface& sensors,
                     AbsoluteTime expiration );
void CheckForParams( QueryMessage const& question, PollingSensorGroupInterface& sensors );
bool HasParams( QueryMessage::FilterGroup const& group );
bool CheckForSignature( QueryMessage const& question,
                        QueryMessage::FilterGroup const& group,
                        PollingSensorGroupInterface& sensors,
                        AuthenticationVerifier& verifier );
bool CheckForSignature( QueryMessage const& question,
                        PollingSensorGroupInterface& sensors,
                        AuthenticationVerifier& verifier );
// "<sig>" hexadecimal "</sig>": at most 1,024 bytes; throws what the verifier throws.
bool VerifySignature( QueryMessage const& question,
                      std::string const& text,
                      AuthenticationVerifier& verifier );

// The control messages; true when the (changed) message should be sent on.
bool ApplyControlMessage( NodeProcessingContext& context, StringHashMessage const& message );
bool ApplyControlMessage( NodeProcessingContext& context, StringRetryMessage& message );
bool ApplyControlMessage(
    NodeProcessingContext& context,
    std::pair<ValueThresholdMessageClear, ValueThresholdMessageSigned>& message );
bool ApplyControlMessage( NodeProcessingContext& context,
                          std::pair<EventValueMessageClear, EventValueMessageSigned>& message );
// The two signed ones act on the value system alone; the run's receivers apply them there.
bool ApplyControlMessage(
    ValueSystem& values,
    std::pair<ValueThresholdMessageClear, ValueThresholdMessageSigned>& message );
bool ApplyControlMessage( ValueSystem& values,
                          std::pair<EventValueMessageClear, EventValueMessageSigned>& message );

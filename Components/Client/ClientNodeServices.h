// ClientNodeServices.h - what the work items of received messages reach of the run's question
// processing context.

#pragma once

#include <optional>

#include "Client/Questions/HypothesisProcessing.h"
#include "Client/ReceivedMessageSchedule.h"
#include "Client/Sensors/QuestionSensorGroup.h"

class ActionManager;
class Clock;
class NodeProcessingContext;
class PollingSensorGroup;

// Questions, hypotheses, string texts and retries and the IDs the node has seen go to the run's
// context, questions with the run's polling sensor group; sensor definitions and hash sets go to
// the group. Actions and their stops go to the action manager once the run hands it over (until
// then they keep the defaults of the base); downloads keep the defaults. The context, the group,
// the manager and the clock outlive it. Main work schedule only, like the context.
class ClientNodeServices : public NodeMessageServices {
public:
    ClientNodeServices( NodeProcessingContext& context, PollingSensorGroup& sensors );

    // Actions that target this node go to the manager from now on.
    void HandActionsTo( ActionManager& actions, Clock const& clock );

    // The group as question processing sees it.
    PollingSensorGroupInterface& QuestionSensors() { return m_questionSensors; }

    void ProcessQueryMessage( QueryMessage const& question ) override;

    WorkReply ProcessHypothesis( WorkEvent const& event,
                                 Message<Prevalence> const& message,
                                 std::optional<unsigned> address ) override;
    WorkReply ProcessHypothesis( WorkEvent const& event,
                                 Message<Implication> const& message,
                                 std::optional<unsigned> address ) override;

    bool AddSensor( std::pair<AddSensorMessageClear, AddSensorMessageSigned>& message ) override;
    void ProcessSensorHash( SensorHashMessage const& message ) override;
    bool HasSensorHashSetPending() const override;
    unsigned GetSuperHash() const override;
    unsigned GetSuperHashNoTemp() const override;

    void ProcessStringReport( StringHashMessage const& message ) override;
    bool ProcessStringRetry( StringRetryMessage& message ) override;

    // The action's id is seen; an action whose question this node passes goes to the manager
    // once. An action that cannot be answered yet (sensors stale or the action lock on) is
    // looked at again after its retry time; the first look passes it on.
    ActionOutcome ProcessAction( std::pair<ActionMessageClear, ActionMessageSigned> const& action,
                                 AuthenticatedBlock const& block ) override;
    bool ProcessActionStop( std::pair<ActionStopMessageClear, ActionStopMessageSigned> const& stop,
                            AuthenticatedBlock const& block ) override;

    bool HasQuestionIDBeenSeen( unsigned id ) const override;
    bool HasActionIDBeenSeen( unsigned id ) const override;
    bool HasActionStopIDBeenSeen( unsigned id ) const override;
    bool HasNodes() const override;
    unsigned GetHighestQuestionIDSeen() const override;
    unsigned GetHighestActionIDSeen() const override;
    unsigned GetHighestActionStopIDSeen() const override;

private:
    NodeProcessingContext& m_context;
    PollingSensorGroup& m_sensors;
    QuestionSensorGroup m_questionSensors;
    HypothesisProcessingContext m_hypotheses;
    ActionManager* m_actions = nullptr;
    Clock const* m_clock = nullptr;
};

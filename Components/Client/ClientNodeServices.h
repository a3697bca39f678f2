// ClientNodeServices.h - what the work items of received messages reach of the run's question
// processing context.

#pragma once

#include <optional>

#include "Client/Questions/HypothesisProcessing.h"
#include "Client/ReceivedMessageSchedule.h"

class NodeProcessingContext;
class PollingSensorGroupInterface;

// Questions, hypotheses, string texts and retries and the IDs the node has seen go to the run's
// context, questions with the run's polling sensor group; sensors, actions and downloads keep
// the defaults of the base until the run hands them over. The context and the group outlive it.
// Main work schedule only, like the context.
class ClientNodeServices : public NodeMessageServices {
public:
    ClientNodeServices( NodeProcessingContext& context, PollingSensorGroupInterface& sensors );

    void ProcessQueryMessage( QueryMessage const& question ) override;

    WorkReply ProcessHypothesis( WorkEvent const& event,
                                 Message<Prevalence> const& message,
                                 std::optional<unsigned> address ) override;
    WorkReply ProcessHypothesis( WorkEvent const& event,
                                 Message<Implication> const& message,
                                 std::optional<unsigned> address ) override;

    void ProcessStringReport( StringHashMessage const& message ) override;
    bool ProcessStringRetry( StringRetryMessage& message ) override;

    bool HasQuestionIDBeenSeen( unsigned id ) const override;
    bool HasActionIDBeenSeen( unsigned id ) const override;
    bool HasActionStopIDBeenSeen( unsigned id ) const override;
    bool HasNodes() const override;
    unsigned GetHighestQuestionIDSeen() const override;
    unsigned GetHighestActionIDSeen() const override;
    unsigned GetHighestActionStopIDSeen() const override;

private:
    NodeProcessingContext& m_context;
    PollingSensorGroupInterface& m_sensors;
    HypothesisProcessingContext m_hypotheses;
};

// ClientNodeServices.cpp - received messages handed to the run's question processing.

#include "Client/ClientNodeServices.h"

#include "Client/ActionEvaluationData.h"
#include "Client/ActionManager.h"
#include "Client/Questions/GlobalKnowledge.h"
#include "Client/Questions/NodeCollection.h"
#include "Client/Questions/NodeProcessingContext.h"
#include "Client/Questions/StringReporter.h"
#include "Messages/ActionMessage.h"
#include "Runtime/Clock.h"

ClientNodeServices::ClientNodeServices( NodeProcessingContext& context,
                                        PollingSensorGroup& sensors )
    : m_context( context ),
      m_sensors( sensors ),
      m_questionSensors( sensors ),
      m_hypotheses{ context.Nodes(), context.Values(), context.Random(), context.Output() } {}

void ClientNodeServices::ProcessQueryMessage( QueryMessage const& question ) {
    // Processing lowers the time-to-live and merges this node's answers into the copy it sends on.
    QueryMessage copy( question );
    m_context.ProcessQueryMessage( copy, m_questionSensors );
}

WorkReply ClientNodeServices::ProcessHypothesis( WorkEvent const& event,
                                                 Message<Prevalence> const& message,
                                                 std::optional<unsigned> address ) {
    return ProcessHypothesisAtNode( event, m_hypotheses, address, message );
}

WorkReply ClientNodeServices::ProcessHypothesis( WorkEvent const& event,
                                                 Message<Implication> const& message,
                                                 std::optional<unsigned> address ) {
    return ProcessHypothesisAtNode( event, m_hypotheses, address, message );
}

void ClientNodeServices::HandActionsTo( ActionManager& actions, Clock const& clock ) {
    m_actions = &actions;
    m_clock = &clock;
}

NodeMessageServices::ActionOutcome ClientNodeServices::ProcessAction(
    std::pair<ActionMessageClear, ActionMessageSigned> const& action, AuthenticatedBlock const& ) {
    ActionOutcome outcome;
    if ( m_actions == nullptr ) {
        return outcome;
    }
    AbsoluteTime const now = m_clock->Now();
    ActionMessageSigned const& signedPart = action.second;
    std::uint32_t const id = signedPart.id;
    m_context.AddHighestActionIDSeen( id );
    if ( now >= signedPart.query.Expiration() || m_context.IsActionDone( id ) ) {
        return outcome;
    }
    AbsoluteTime const next = m_context.GetActionNextTime( id, AbsoluteTime( 0 ) );
    bool const firstLook = next == AbsoluteTime( 0 );
    QueryMessage question( signedPart.query );
    question.ClearResults();
    if ( !m_context.Knowledge().actionLockFlag || question.SkipLockFlag() ) {
        bool overflow = false;
        if ( m_context.GetLocalAnswers( question, overflow, m_questionSensors, now, true ) ) {
            if ( question.passed != 0 ) {
                m_actions->MakeActionHappen( MakeActionEvaluationData( action ), m_clock->Now() );
                m_actions->SaveIfDirty();
                m_context.MarkActionDone( id );
            }
            if ( firstLook ) {
                m_context.SetActionNextTime(
                    id, now + TimeDifference( m_context.GetActionRetrySeconds( id ) ) );
                outcome.forward = true;
            }
            return outcome;
        }
    }
    outcome.forward = firstLook;
    if ( firstLook || next <= now ) {
        std::uint32_t const retry = m_context.GetActionRetrySeconds( id );
        m_context.SetActionNextTime( id, now + TimeDifference( retry ) );
        outcome.again = TimeDifference( retry );
    }
    return outcome;
}

bool ClientNodeServices::ProcessActionStop(
    std::pair<ActionStopMessageClear, ActionStopMessageSigned> const& stop,
    AuthenticatedBlock const& ) {
    if ( m_actions == nullptr ) {
        return false;
    }
    ActionStopMessageSigned const& signedPart = stop.second;
    m_context.AddHighestActionStopIDSeen( signedPart.id );
    if ( m_clock->Now() >= signedPart.expiration ||
         m_actions->IsActionStopped( signedPart.actionId ) ) {
        return false;
    }
    m_actions->MakeActionStop( signedPart.actionId, signedPart.expiration,
                               m_clock->NowMonotonic() );
    m_actions->SaveIfDirty();
    return true;
}

bool ClientNodeServices::AddSensor(
    std::pair<AddSensorMessageClear, AddSensorMessageSigned>& message ) {
    return m_sensors.AddSensorHandler( message );
}

void ClientNodeServices::ProcessSensorHash( SensorHashMessage const& message ) {
    m_sensors.SensorHashHandler( message );
}

bool ClientNodeServices::HasSensorHashSetPending() const {
    return m_sensors.HasSensorHashSetPending();
}

unsigned ClientNodeServices::GetSuperHash() const {
    return m_sensors.GetSuperHash();
}

unsigned ClientNodeServices::GetSuperHashNoTemp() const {
    return m_sensors.GetSuperHashNoTemp();
}

void ClientNodeServices::ProcessStringReport( StringHashMessage const& message ) {
    ApplyControlMessage( m_context, message );
}

bool ClientNodeServices::ProcessStringRetry( StringRetryMessage& message ) {
    return m_context.Strings().ProcessStringRetry( m_context.Nodes().GetDefaultNode().histories,
                                                   m_context.Output(), message );
}

bool ClientNodeServices::HasQuestionIDBeenSeen( unsigned id ) const {
    return m_context.HasQuestionIDBeenSeen( id );
}

bool ClientNodeServices::HasActionIDBeenSeen( unsigned id ) const {
    return m_context.HasActionIDBeenSeen( id );
}

bool ClientNodeServices::HasActionStopIDBeenSeen( unsigned id ) const {
    return m_context.HasActionStopIDBeenSeen( id );
}

bool ClientNodeServices::HasNodes() const {
    return !m_context.Nodes().NodeOrder().empty();
}

unsigned ClientNodeServices::GetHighestQuestionIDSeen() const {
    return m_context.GetHighestQuestionIDSeen();
}

unsigned ClientNodeServices::GetHighestActionIDSeen() const {
    return m_context.GetHighestActionIDSeen();
}

unsigned ClientNodeServices::GetHighestActionStopIDSeen() const {
    return m_context.GetHighestActionStopIDSeen();
}

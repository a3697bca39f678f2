// ClientNodeServices.cpp - received messages handed to the run's question processing.

#include "Client/ClientNodeServices.h"

#include "Client/Questions/NodeCollection.h"
#include "Client/Questions/NodeProcessingContext.h"
#include "Client/Questions/StringReporter.h"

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

// ServerSensorStatsRegistration.cpp - the sensor statistics questions active now, ready for the
// registration replies.

#include "Server/SensorStats/ServerSensorStatsRegistration.h"

#include <algorithm>

#include "Foundation/LogStream.h"
#include "Protobuf/QueryMessage314.pb.h"
#include "Topology/MessageSender.h"

ServerSensorStatsRegistration::ServerSensorStatsRegistration( ThreadModel const& threadModel )
    : m_state( threadModel, std::make_shared<RegistrationState const>() ) {}

ServerSensorStatsRegistration::StatePtr ServerSensorStatsRegistration::Snapshot() const {
    return *m_state.Read();
}

unsigned ServerSensorStatsRegistration::GetLowestActiveID() const {
    return Snapshot()->lowestActiveID;
}

unsigned ServerSensorStatsRegistration::GetHighestActiveID() const {
    return Snapshot()->highestActiveID;
}

void ServerSensorStatsRegistration::SendMessages( unsigned highestSeenId,
                                                  QueryMessageReceiver& receiver ) const {
    StatePtr const state = Snapshot();
    for ( ServerSensorStatsMessage const& message : state->messages ) {
        if ( message.id > highestSeenId ) {
            KORVEL_LOG( 40, "Send SensorStats ID=" << message.id );
            receiver.Receive( message.message );
        }
    }
}

std::vector<ServerSensorStatsMessage> ServerSensorStatsRegistration::GetMessages() const {
    return Snapshot()->messages;
}

std::vector<ServerSensorStatsMessage> ServerSensorStatsRegistration::GetMessages(
    std::set<unsigned> const& ids ) const {
    StatePtr const state = Snapshot();
    std::vector<ServerSensorStatsMessage> found;
    for ( ServerSensorStatsMessage const& message : state->messages ) {
        if ( ids.count( message.id ) != 0 ) {
            found.push_back( message );
        }
    }
    return found;
}

void ServerSensorStatsRegistration::Replace(
    std::vector<ServerSensorStatsMessage> const& messages ) {
    auto state = std::make_shared<RegistrationState>();
    if ( !messages.empty() ) {
        state->lowestActiveID = 0xFFFFFFFF;
        std::set<unsigned> taken;
        for ( ServerSensorStatsMessage const& message : messages ) {
            if ( !taken.insert( message.id ).second ) {
                continue;
            }
            state->messages.push_back( message );
            state->lowestActiveID = std::min( state->lowestActiveID, message.id );
            state->highestActiveID = std::max( state->highestActiveID, message.id );
        }
    }
    StatePtr published = std::move( state );
    {
        auto const access = m_state.Write();
        access->swap( published );
    }
    // The old state goes here, outside the lock, unless a reader still holds it.
}

void ServerSensorStatsRegistration::AddNew(
    std::vector<ServerSensorStatsMessage> const& messages ) {
    std::vector<ServerSensorStatsMessage> all = GetMessages();
    all.insert( all.end(), messages.begin(), messages.end() );
    Replace( all );
}

std::vector<ServerSensorStatsMessage> ServerSensorStatsRegistration::MakeStatsMessages(
    std::vector<QueryMessage> const& questions ) {
    std::vector<ServerSensorStatsMessage> messages;
    for ( QueryMessage const& question : questions ) {
        if ( question.QuestionID() != QueryMessage::ExtensionQuestionID ) {
            continue;
        }
        QueryMessage314::Request const request = question.GetExtensionRequest();
        if ( !request.has_sensor_stats() ) {
            continue;
        }
        messages.push_back( { request.sensor_stats().message_id(), question } );
    }
    return messages;
}

void ServerSensorStatsRegistration::Replace( std::vector<QueryMessage> const& questions ) {
    Replace( MakeStatsMessages( questions ) );
}

void ServerSensorStatsRegistration::AddNew( std::vector<QueryMessage> const& questions ) {
    AddNew( MakeStatsMessages( questions ) );
}

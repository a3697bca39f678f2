// QuestionServices.cpp - the built-in sensor hashes and their dispatch.

#include "Client/Questions/QuestionServices.h"

#include <stdexcept>

bool IsBuiltInSensorHash( std::uint32_t hash ) {
    switch ( hash ) {
    case BuiltInSensor::DownloadStatuses:
    case BuiltInSensor::ManualGroupMembership:
    case BuiltInSensor::ActionStatuses:
    case BuiltInSensor::IPAddress:
    case BuiltInSensor::ComputerName:
    case BuiltInSensor::ComputerID:
        return true;
    default:
        return false;
    }
}

bool ComputeBuiltInSensor( PollingSensorGroupInterface& sensors,
                           std::uint32_t hash,
                           std::uint32_t address,
                           Node& node,
                           AbsoluteTime now,
                           ValueSystem& values ) {
    switch ( hash ) {
    case BuiltInSensor::DownloadStatuses:
        sensors.GetDownloadStatuses( address, node, now );
        return true;
    case BuiltInSensor::ManualGroupMembership:
        sensors.GetManualGroupMembership( address, node, now, values );
        return true;
    case BuiltInSensor::ActionStatuses:
        sensors.GetActionStatuses( address, node, now );
        return true;
    case BuiltInSensor::IPAddress:
        sensors.GetIPAddress( address, node, now );
        return true;
    case BuiltInSensor::ComputerName:
        sensors.GetComputerName( address, node, now );
        return true;
    case BuiltInSensor::ComputerID:
        sensors.GetComputerID( address, node, now );
        return true;
    default:
        return false;
    }
}

void NodeOutputInterface::SendHypothesisToPeerOnly( Message<Prevalence> const& ) {
    throw std::logic_error( "this node output sends no prevalence hypotheses" );
}

void NodeOutputInterface::SendReport( Message<Prevalence> const& ) {
    throw std::logic_error( "this node output reports no prevalence hypotheses" );
}

void NodeOutputInterface::SendReport( Message<Implication> const& ) {
    throw std::logic_error( "this node output reports no implication hypotheses" );
}

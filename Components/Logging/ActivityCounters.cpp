// ActivityCounters.cpp - the process-wide activity counters.

#include "Logging/ActivityCounters.h"

#include <stdexcept>

namespace {

char const* const kCounterNames[ActivityCounters::kCounterCount] = {
    "HypothesesReceived",
    "HypothesisSendAttempts",
    "HypothesisSendSuccesses",
    "HypothesisSendRetries",
    "HypothesisSendFailures",
    "ControlsReceived",
    "ControlSendAttempts",
    "ControlSendSuccesses",
    "ControlSendRetries",
    "ControlSendFailures",
    "ReportSendAttempts",
    "ReportSendSuccesses",
    "ReportSendRetries",
    "ReportSendFailures",
    "AllReceived",
    "AllSendAttempts",
    "AllSendSuccesses",
    "AllSendRetries",
    "AllSendFailures",
    "ReflectorConnectionSuccesses",
    "ReflectorConnectionFailures",
    "PeerConnectionSuccesses",
    "PeerConnectionFailures",
    "DazComplianceErrors",
    "DazSensorReports",
    "DirectConnectFailureCount",
    "DirectConnectFailureTime",
    "ReflectionConnectFailureCount",
    "ReflectionConnectFailureTime",
    "UsingReflectionFlag",
    "FailingAddressCount",
};

}  // namespace

ActivityCounters::ActivityCounters( ActivityCounters const& other ) {
    *this = other;
}

ActivityCounters& ActivityCounters::operator=( ActivityCounters const& other ) {
    for ( unsigned i = 0; i < kWordCount + kLocalWordCount; ++i ) {
        Set( i, other.Get( i ) );
    }
    return *this;
}

char const* ActivityCounters::CounterName( unsigned word ) {
    if ( word >= kCounterCount ) {
        throw std::out_of_range( "not a counter word" );
    }
    return kCounterNames[word];
}

ActivityCounters& TheActivityCounters() {
    static ActivityCounters counters;
    return counters;
}

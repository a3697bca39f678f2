// MessageIntents.cpp - the intent accessors.

#include "Messages/MessageIntents.h"

MessageIntent const& IntendedForNothing() {
    return MessageIntent::NameOf<IntendedForNothingTag>();
}

MessageIntent const& IntendedForHypothesisTesting() {
    return MessageIntent::NameOf<IntendedForHypothesisTestingTag>();
}

MessageIntent const& IntendedForHypothesisReporting() {
    return MessageIntent::NameOf<IntendedForHypothesisReportingTag>();
}

MessageIntent const& IntendedForClientControl() {
    return MessageIntent::NameOf<IntendedForClientControlTag>();
}

MessageIntent const& IntendedForRingSystemMonitoring() {
    return MessageIntent::NameOf<IntendedForRingSystemMonitoringTag>();
}

MessageIntent const& IntendedForRingSystemMaintenance() {
    return MessageIntent::NameOf<IntendedForRingSystemMaintenanceTag>();
}

MessageIntent const& IntendedForVerificationFromServer() {
    return MessageIntent::NameOf<IntendedForVerificationFromServerTag>();
}

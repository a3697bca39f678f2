// GlobalKnowledge.h - what question processing knows independently of any node.

#pragma once

#include <cstdint>

class AuthenticationVerifier;
class Clock;

// The network's size, lock flags and settings mirrored from the network configuration, which
// the client runtime copies in at start and at every stop-check tick. Main work schedule only.
struct GlobalKnowledge {
    GlobalKnowledge( Clock& clock, AuthenticationVerifier& verifier )
        : clock( clock ), authenticationVerifier( verifier ) {}

    double globalNodeCount = 1.0;
    double nodeCountThreshold = 500.0;
    Clock& clock;
    bool actionLockFlag = false;
    bool questionLockFlag = false;
    std::uint32_t randomSensorDelay = 0;
    std::uint32_t maxAgeMultiplier = 1;
    AuthenticationVerifier& authenticationVerifier;
    // As the setting AllQuestionsRequireSignatureFlag, which defaults to 1: a question arriving
    // before the settings are copied in is held to the safe rule.
    bool allQuestionsRequireSignature = true;
    bool parameterQuestionsRequireSignature = false;
};

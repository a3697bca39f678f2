// QuestionServices.h - what question processing asks of the sensor layer, the node output, the
// string reporter and the action evaluator, as interfaces those layers implement.

#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Messages/Evidence.h"
#include "Messages/QueryMessage.h"
#include "Runtime/AbsoluteTime.h"

class Node;
class StringHashMessage;
class ValueSystem;

namespace QueryMessage314 {
class SensorStatsRequest;
class SensorStatsResponse;
}  // namespace QueryMessage314

// The hashes of the six sensors the agent computes itself rather than looks up.
namespace BuiltInSensor {
constexpr std::uint32_t DownloadStatuses = 0x1332A7B1;
constexpr std::uint32_t ManualGroupMembership = 0x1D148168;
constexpr std::uint32_t ActionStatuses = 0x6AD683FF;
constexpr std::uint32_t IPAddress = 0xBF479334;
constexpr std::uint32_t ComputerName = 0xCB36400B;
constexpr std::uint32_t ComputerID = 0xD3F7A0F5;
}  // namespace BuiltInSensor

bool IsBuiltInSensorHash( std::uint32_t hash );

// The polling sensor group's operations that question processing calls. The sensor layer
// implements them; main work schedule only.
class PollingSensorGroupInterface {
public:
    virtual ~PollingSensorGroupInterface() = default;

    virtual bool GetSyncCompletedFlag() const = 0;
    // Empty for a sensor the agent does not know.
    virtual std::string GetSensorNameFromHash( std::uint32_t hash ) const = 0;

    bool IsBuiltInSensor( std::uint32_t hash ) const { return IsBuiltInSensorHash( hash ); }

    virtual void ScheduleOnDemand( std::uint32_t hash, std::uint32_t maximumDelaySeconds ) = 0;
    // The time of the sensor's newest evaluation, or the default.
    virtual AbsoluteTime GetSensorEvaluationTime( std::uint32_t hash,
                                                  AbsoluteTime defaultTime ) const = 0;
    // Throws when the text defines no sensor. The sensor goes when the question expires.
    virtual void AddSensorWithParams( std::string const& text, AbsoluteTime expiration ) = 0;
    virtual void MergeSensorStatistics( QueryMessage314::SensorStatsRequest const& request,
                                        QueryMessage314::SensorStatsResponse& response ) = 0;

    virtual void GetDownloadStatuses( std::uint32_t address, Node& node, AbsoluteTime now ) = 0;
    virtual void GetManualGroupMembership( std::uint32_t address,
                                           Node& node,
                                           AbsoluteTime now,
                                           ValueSystem& values ) = 0;
    virtual void GetActionStatuses( std::uint32_t address, Node& node, AbsoluteTime now ) = 0;
    virtual void GetIPAddress( std::uint32_t address, Node& node, AbsoluteTime now ) = 0;
    virtual void GetComputerName( std::uint32_t address, Node& node, AbsoluteTime now ) = 0;
    virtual void GetComputerID( std::uint32_t address, Node& node, AbsoluteTime now ) = 0;
};

// Computes a built-in sensor into the node; false (and nothing done) for any other hash.
bool ComputeBuiltInSensor( PollingSensorGroupInterface& sensors,
                           std::uint32_t hash,
                           std::uint32_t address,
                           Node& node,
                           AbsoluteTime now,
                           ValueSystem& values );

// Sends to the peers and reports to the server. The topology implements it.
class NodeOutputInterface {
public:
    virtual ~NodeOutputInterface() = default;

    // Sets dropped when there is no peer to send to (fewer than two ring addresses) or queuing
    // failed; toBackPeer chooses the back peer instead of the forward one.
    virtual void SendControlToPeerOnly( QueryMessage const& question,
                                        bool& dropped,
                                        bool toBackPeer ) = 0;
    // Throws when the report cannot be sent.
    virtual void SendReport( QueryMessage const& question ) = 0;
    virtual void SendHypothesisToPeerOnly( Message<Implication> const& message ) = 0;
    // Hypothesis processing's other roads. An output without them refuses by throwing, so that a
    // message is never taken for sent.
    virtual void SendHypothesisToPeerOnly( Message<Prevalence> const& message );
    virtual void SendReport( Message<Prevalence> const& message );
    virtual void SendReport( Message<Implication> const& message );
    // The string reporter's two roads.
    virtual void SendControlToPeerOnly( StringHashMessage const& message,
                                        bool& dropped,
                                        bool toBackPeer ) = 0;
    virtual void SendReport( StringHashMessage const& message ) = 0;
};

// An action's ID and the filter that verifies it: what verification needs of an action record
// (Client/ActionEvaluationData.h), under a name of its own so the two never clash.
struct ActionVerificationData {
    std::uint32_t id = 0;
    QueryMessage::FilterGroup verificationGroup;
};

// What action verification needs of the action evaluator.
class ActionVerificationInterface {
public:
    virtual ~ActionVerificationInterface() = default;

    // Absent when the evaluator has no polling sensor group.
    virtual PollingSensorGroupInterface* GetPollingSensorGroup() = 0;
    virtual void WriteActionLog( std::uint32_t actionID,
                                 std::string const& text,
                                 AbsoluteTime now ) = 0;
    virtual void SetActionStatus( std::uint32_t actionID,
                                  std::string const& status,
                                  AbsoluteTime now ) = 0;
    virtual bool VerificationExpired( std::uint32_t actionID, AbsoluteTime now ) = 0;
};

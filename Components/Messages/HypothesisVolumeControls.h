// HypothesisVolumeControls.h - the tunable parameters of the hypothesis protocol and the
// value-threshold message that carries them.

#pragma once

#include <cstdint>
#include <iosfwd>
#include <utility>

#include "Messages/HypothesisProtocol.h"
#include "Runtime/AbsoluteTime.h"

class LogStream;

// How confident a result must be before it is reported, how many messages are spent and how they
// are spaced. The server sends them; the agent's value system keeps them.
class HypothesisVolumeControls {
public:
    // The most descendants an implication test may carry: an agent never starts a larger
    // budget, and one above it (a peer's word) starts nothing.
    static constexpr std::uint32_t MaxSpawnBudget = 65535;

    // Throws the failed check of the first field out of its range; NaN fails every check.
    void Validate() const;

    double valueThreshold = 1.0;
    double prevalenceVolumeMultiplier = 1.0;
    double prevalenceDecisionHaste = 1.0;
    double correlationVolumeMultiplier = 1.0;
    double correlationDecisionHaste = 1.0;
    double prevalenceRequiredConfidence = 2.0 / 3.0;
    double correlationRequiredConfidence = 2.0 / 3.0;
    double correlationThresholdMultiplier = 1.0;
    double miscorrelationThreshold = 0.02;
    std::uint32_t leastReportablePrevalenceSample = 100;
    std::uint32_t leastReportableImplicationSample = 100;
    double tooPrevalentToTryCorrelations = 0.98;
    double minimumPrevalenceMessagesPerEvent = 0;
    double correlationGroupsPerPrevalenceMessage = 1.0;
    double averageDistanceToSiblingSpawn = 20.0;
    double minimumEventCount = 0;
    TimeDifference messageGroupSpacing = TimeDifference( 20 );
    TimeDifference siblingMessageSpacing = TimeDifference( 0.1 );

    friend bool operator==( HypothesisVolumeControls const&,
                            HypothesisVolumeControls const& ) = default;
};

// The clear part: one number (the hop budget).
class ValueThresholdMessageClear {
public:
    std::uint32_t value = 0;

    friend bool operator==( ValueThresholdMessageClear const&,
                            ValueThresholdMessageClear const& ) = default;
};

// The signed part: the volume controls.
class ValueThresholdMessageSigned {
public:
    HypothesisVolumeControls controls;

    friend bool operator==( ValueThresholdMessageSigned const&,
                            ValueThresholdMessageSigned const& ) = default;
};

// 136 octets: nine doubles, the two counts, five doubles, then the two spacings as durations.
template <>
struct FieldOperator<HypothesisProtocol_1, HypothesisVolumeControls> {
    static SplitRange<std::uint8_t*> Write( SplitRange<std::uint8_t*> buffer,
                                            HypothesisProtocol_1 const& protocol,
                                            HypothesisVolumeControls const& controls );
    static SplitRange<std::uint8_t const*> Read( SplitRange<std::uint8_t const*> buffer,
                                                 HypothesisProtocol_1 const& protocol,
                                                 HypothesisVolumeControls& controls );
};

template <>
struct FieldOperator<HypothesisProtocol_1, ValueThresholdMessageClear> {
    static SplitRange<std::uint8_t*> Write( SplitRange<std::uint8_t*> buffer,
                                            HypothesisProtocol_1 const& protocol,
                                            ValueThresholdMessageClear const& message );
    static SplitRange<std::uint8_t const*> Read( SplitRange<std::uint8_t const*> buffer,
                                                 HypothesisProtocol_1 const& protocol,
                                                 ValueThresholdMessageClear& message );
};

// The controls; a read validates them before the message changes.
template <>
struct FieldOperator<HypothesisProtocol_1, ValueThresholdMessageSigned> {
    static SplitRange<std::uint8_t*> Write( SplitRange<std::uint8_t*> buffer,
                                            HypothesisProtocol_1 const& protocol,
                                            ValueThresholdMessageSigned const& message );
    static SplitRange<std::uint8_t const*> Read( SplitRange<std::uint8_t const*> buffer,
                                                 HypothesisProtocol_1 const& protocol,
                                                 ValueThresholdMessageSigned& message );
};

// The eighteen fields in order, single blanks between: doubles in the stream's floating-point
// format, the counts in decimal, the spacings in seconds. The reader replaces the controls only
// when all eighteen were read; it does not validate.
std::ostream& operator<<( std::ostream& stream, HypothesisVolumeControls const& controls );
std::istream& operator>>( std::istream& stream, HypothesisVolumeControls& controls );
LogStream& operator<<( LogStream& stream, HypothesisVolumeControls const& controls );

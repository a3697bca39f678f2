// TimeCodecs.h - times and durations in the peer protocol, and the protocol version of this build.

#pragma once

#include <cstdint>

#include "Messages/HypothesisProtocol.h"
#include "Runtime/AbsoluteTime.h"
#include "Runtime/TimeDifference.h"

// Durations as IEEE 754 doubles of seconds; instants as seconds since 1970-01-01T00:00:00Z.
struct TimeProtocol {};

template <>
struct FieldOperator<TimeProtocol, TimeDifference> {
    static SplitRange<std::uint8_t*> Write( SplitRange<std::uint8_t*> buffer,
                                            TimeProtocol const&,
                                            TimeDifference const& value );
    static SplitRange<std::uint8_t const*> Read( SplitRange<std::uint8_t const*> buffer,
                                                 TimeProtocol const&,
                                                 TimeDifference& value );
};

template <>
struct FieldOperator<TimeProtocol, AbsoluteTime> {
    static SplitRange<std::uint8_t*> Write( SplitRange<std::uint8_t*> buffer,
                                            TimeProtocol const&,
                                            AbsoluteTime const& value );
    static SplitRange<std::uint8_t const*> Read( SplitRange<std::uint8_t const*> buffer,
                                                 TimeProtocol const&,
                                                 AbsoluteTime& value );
};

template <>
struct FieldOperator<HypothesisProtocol_1, TimeDifference> {
    static SplitRange<std::uint8_t*> Write( SplitRange<std::uint8_t*> buffer,
                                            HypothesisProtocol_1 const&,
                                            TimeDifference const& value ) {
        return FieldOperator<TimeProtocol, TimeDifference>::Write( buffer, TimeProtocol(), value );
    }

    static SplitRange<std::uint8_t const*> Read( SplitRange<std::uint8_t const*> buffer,
                                                 HypothesisProtocol_1 const&,
                                                 TimeDifference& value ) {
        return FieldOperator<TimeProtocol, TimeDifference>::Read( buffer, TimeProtocol(), value );
    }
};

template <>
struct FieldOperator<HypothesisProtocol_1, AbsoluteTime> {
    static SplitRange<std::uint8_t*> Write( SplitRange<std::uint8_t*> buffer,
                                            HypothesisProtocol_1 const&,
                                            AbsoluteTime const& value ) {
        return FieldOperator<TimeProtocol, AbsoluteTime>::Write( buffer, TimeProtocol(), value );
    }

    static SplitRange<std::uint8_t const*> Read( SplitRange<std::uint8_t const*> buffer,
                                                 HypothesisProtocol_1 const&,
                                                 AbsoluteTime& value ) {
        return FieldOperator<TimeProtocol, AbsoluteTime>::Read( buffer, TimeProtocol(), value );
    }
};

// The protocol version word of this build; its low 12 bits are three 4-bit decimal digits.
std::uint32_t TheClientVersion();
// The oldest agent version served; codecs compare it with their layout thresholds.
std::uint32_t TheMinClientVersion();

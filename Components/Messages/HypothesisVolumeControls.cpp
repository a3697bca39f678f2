// HypothesisVolumeControls.cpp - checks and wire form of the volume controls and the
// value-threshold message.

#include "Messages/HypothesisVolumeControls.h"

#include <istream>
#include <ostream>
#include <sstream>

#include "Foundation/Assertions.h"
#include "Foundation/LogStream.h"
#include "Messages/TimeCodecs.h"

namespace {

using HypothesisFields::Get;
using HypothesisFields::Put;

// Every field in wire order, through one visitor for both directions.
template <typename Controls, typename F>
void ForEachField( Controls& c, F&& field ) {
    field( c.valueThreshold );
    field( c.prevalenceVolumeMultiplier );
    field( c.prevalenceDecisionHaste );
    field( c.correlationVolumeMultiplier );
    field( c.correlationDecisionHaste );
    field( c.prevalenceRequiredConfidence );
    field( c.correlationRequiredConfidence );
    field( c.correlationThresholdMultiplier );
    field( c.miscorrelationThreshold );
    field( c.leastReportablePrevalenceSample );
    field( c.leastReportableImplicationSample );
    field( c.tooPrevalentToTryCorrelations );
    field( c.minimumPrevalenceMessagesPerEvent );
    field( c.correlationGroupsPerPrevalenceMessage );
    field( c.averageDistanceToSiblingSpawn );
    field( c.minimumEventCount );
    field( c.messageGroupSpacing );
    field( c.siblingMessageSpacing );
}

}  // namespace

// clang-format off
void HypothesisVolumeControls::Validate() const {
    KORVEL_ASSERT( 0.0 < valueThreshold );
    KORVEL_ASSERT( 0.0 <= prevalenceVolumeMultiplier );
    KORVEL_ASSERT( 0.0 < prevalenceDecisionHaste );
    KORVEL_ASSERT( 0.0 <= correlationVolumeMultiplier );
    KORVEL_ASSERT( 0.0 < correlationDecisionHaste );
    KORVEL_ASSERT( 0.0 < prevalenceRequiredConfidence && prevalenceRequiredConfidence < 1.0 );
    KORVEL_ASSERT( 0.0 < correlationRequiredConfidence && correlationRequiredConfidence < 1.0 );
    KORVEL_ASSERT( 0.0 < correlationThresholdMultiplier );
    KORVEL_ASSERT( 0.0 < miscorrelationThreshold && miscorrelationThreshold < 1.0 );
    KORVEL_ASSERT( 0.0 < tooPrevalentToTryCorrelations && tooPrevalentToTryCorrelations < 1.0 );
    KORVEL_ASSERT( 0.0 <= minimumPrevalenceMessagesPerEvent );
    KORVEL_ASSERT( 0.0 <= correlationGroupsPerPrevalenceMessage );
    KORVEL_ASSERT( 0.0 <= averageDistanceToSiblingSpawn );
    KORVEL_ASSERT( 0.0 <= minimumEventCount );
    KORVEL_ASSERT( TimeDifference() <= messageGroupSpacing );
    KORVEL_ASSERT( TimeDifference() <= siblingMessageSpacing );
}

// clang-format on

SplitRange<std::uint8_t*> FieldOperator<HypothesisProtocol_1, HypothesisVolumeControls>::Write(
    SplitRange<std::uint8_t*> buffer,
    HypothesisProtocol_1 const&,
    HypothesisVolumeControls const& controls ) {
    ForEachField( controls, [&]( auto const& value ) { buffer = Put( buffer, value ); } );
    return buffer;
}

SplitRange<std::uint8_t const*> FieldOperator<HypothesisProtocol_1, HypothesisVolumeControls>::Read(
    SplitRange<std::uint8_t const*> buffer,
    HypothesisProtocol_1 const&,
    HypothesisVolumeControls& controls ) {
    HypothesisVolumeControls read;
    ForEachField( read, [&]( auto& value ) { buffer = Get( buffer, value ); } );
    controls = read;
    return buffer;
}

SplitRange<std::uint8_t*> FieldOperator<HypothesisProtocol_1, ValueThresholdMessageClear>::Write(
    SplitRange<std::uint8_t*> buffer,
    HypothesisProtocol_1 const&,
    ValueThresholdMessageClear const& message ) {
    return Put( buffer, message.value );
}

SplitRange<std::uint8_t const*>
FieldOperator<HypothesisProtocol_1, ValueThresholdMessageClear>::Read(
    SplitRange<std::uint8_t const*> buffer,
    HypothesisProtocol_1 const&,
    ValueThresholdMessageClear& message ) {
    return Get( buffer, message.value );
}

SplitRange<std::uint8_t*> FieldOperator<HypothesisProtocol_1, ValueThresholdMessageSigned>::Write(
    SplitRange<std::uint8_t*> buffer,
    HypothesisProtocol_1 const&,
    ValueThresholdMessageSigned const& message ) {
    return Put( buffer, message.controls );
}

SplitRange<std::uint8_t const*>
FieldOperator<HypothesisProtocol_1, ValueThresholdMessageSigned>::Read(
    SplitRange<std::uint8_t const*> buffer,
    HypothesisProtocol_1 const&,
    ValueThresholdMessageSigned& message ) {
    HypothesisVolumeControls controls;
    buffer = Get( buffer, controls );
    controls.Validate();
    message.controls = controls;
    return buffer;
}

namespace {

// Seconds for the spacings; the other fields as they are.
double Streamed( TimeDifference const& d ) {
    return d.Seconds();
}

template <typename T>
T const& Streamed( T const& value ) {
    return value;
}

void Assign( TimeDifference& target, double seconds ) {
    target = TimeDifference( seconds );
}

template <typename T>
void Assign( T& target, T const& value ) {
    target = value;
}

template <typename T>
struct StreamedType {
    using type = T;
};

template <>
struct StreamedType<TimeDifference> {
    using type = double;
};

}  // namespace

std::ostream& operator<<( std::ostream& stream, HypothesisVolumeControls const& controls ) {
    char const* separator = "";
    ForEachField( controls, [&]( auto const& value ) {
        stream << separator << Streamed( value );
        separator = " ";
    } );
    return stream;
}

std::istream& operator>>( std::istream& stream, HypothesisVolumeControls& controls ) {
    HypothesisVolumeControls read;
    ForEachField( read, [&]( auto& value ) {
        typename StreamedType<std::remove_reference_t<decltype( value )>>::type v{};
        if ( stream >> v ) {
            Assign( value, v );
        }
    } );
    if ( !stream.fail() ) {
        controls = read;
    }
    return stream;
}

LogStream& operator<<( LogStream& stream, HypothesisVolumeControls const& controls ) {
    std::ostringstream text;
    text << controls;
    return stream << text.str();
}

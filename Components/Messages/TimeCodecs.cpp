// TimeCodecs.cpp - the time codecs and the protocol version.

#include "Messages/TimeCodecs.h"

SplitRange<std::uint8_t*> FieldOperator<TimeProtocol, TimeDifference>::Write(
    SplitRange<std::uint8_t*> buffer, TimeProtocol const&, TimeDifference const& value ) {
    return FieldOperator<IEC559DoubleFormat, double>::Write( buffer, IEC559DoubleFormat(),
                                                             value.Seconds() );
}

SplitRange<std::uint8_t const*> FieldOperator<TimeProtocol, TimeDifference>::Read(
    SplitRange<std::uint8_t const*> buffer, TimeProtocol const&, TimeDifference& value ) {
    double seconds = 0;
    buffer =
        FieldOperator<IEC559DoubleFormat, double>::Read( buffer, IEC559DoubleFormat(), seconds );
    value = TimeDifference( seconds );
    return buffer;
}

SplitRange<std::uint8_t*> FieldOperator<TimeProtocol, AbsoluteTime>::Write(
    SplitRange<std::uint8_t*> buffer, TimeProtocol const& protocol, AbsoluteTime const& value ) {
    // Worked out once: every question and report carries an instant.
    static AbsoluteTime const start1970 = StartOfGregorianYear( 1970 );
    TimeDifference const since1970 = value - start1970;
    return FieldOperator<TimeProtocol, TimeDifference>::Write( buffer, protocol, since1970 );
}

SplitRange<std::uint8_t const*> FieldOperator<TimeProtocol, AbsoluteTime>::Read(
    SplitRange<std::uint8_t const*> buffer, TimeProtocol const& protocol, AbsoluteTime& value ) {
    TimeDifference since1970;
    buffer = FieldOperator<TimeProtocol, TimeDifference>::Read( buffer, protocol, since1970 );
    value = StartOfGregorianYear( 1970 ) + since1970;
    return buffer;
}

std::uint32_t TheClientVersion() {
    return 0x01000314;
}

std::uint32_t TheMinClientVersion() {
    return 0x01000314;
}

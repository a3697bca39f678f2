// TimeTextFuzz.cpp - instant and duration texts read from any text; what is read is written at a
// precision and read back within it.

#include <cmath>

#include "Foundation/TimeText.h"
#include "FuzzReplay/FuzzCheck.h"

namespace {

const double PRECISIONS[] = { 86400, 3600, 60, 1, 0.5, 0.1, 0.001, 1e-6 };

// The step an instant's text keeps: days, minutes and seconds truncate, fractions round.
double InstantStep( double precision ) {
    return precision >= 86400 ? 86400 : precision >= 60 ? 60 : precision;
}

// The step a duration's text keeps: the smallest unit the precision reaches.
double DurationStep( double precision ) {
    return precision >= 86400 ? 86400 : precision >= 3600 ? 3600 : precision >= 60 ? 60 : precision;
}

template <size_t N>
Range<char const*> AsChars( SmallVector<char, N> const& text ) {
    return text.AsRange();
}

AbsoluteTime EndOfLastWritableYear() {
    static char const text[] = "9999-12-31";
    return InterpretAbsoluteTimeRepresentation( Range<char const*>( text, text + 10 ) ) +
           TimeDifference( 86400 );
}

void CheckInstant( Range<char const*> text, double precision ) {
    AbsoluteTime time;
    if ( !Accepts( [&] { time = InterpretAbsoluteTimeRepresentation( text ); } ) ) {
        return;
    }
    auto written = MakeAbsoluteTimeRepresentation( time, precision );
    AbsoluteTime read = InterpretAbsoluteTimeRepresentation( AsChars( written ) );
    if ( !std::isfinite( time.Seconds() ) || !std::isfinite( read.Seconds() ) ) {
        // Years outside 0 to 9999 are written as infinities.
        FUZZ_CHECK( std::isnan( time.Seconds() ) ? std::isnan( read.Seconds() )
                                                 : std::isinf( read.Seconds() ) );
        return;
    }
    double error = ( time - read ).Seconds();
    // The instants' own resolution near year 9999 is a few microseconds.
    double slack = 1e-5;
    if ( precision >= 1 ) {
        FUZZ_CHECK( error >= -slack && error < InstantStep( precision ) + slack );
    } else {
        FUZZ_CHECK( std::fabs( error ) <= precision / 2 + slack );
    }
    // What was read from a written text writes and reads as itself. (The text itself may change:
    // a fraction rounded up to a whole minute is written as second 60, not carried; and second 60
    // of the last day of 9999 reads as an instant past the last writable year, written "+inf".)
    AbsoluteTime again = InterpretAbsoluteTimeRepresentation(
        AsChars( MakeAbsoluteTimeRepresentation( read, precision ) ) );
    FUZZ_CHECK( again == read ||
                ( read >= EndOfLastWritableYear() && again.Seconds() == HUGE_VAL ) );
}

void CheckDuration( Range<char const*> text, double precision ) {
    TimeDifference duration;
    if ( !Accepts( [&] { duration = InterpretTimeDifferenceRepresentation( text ); } ) ) {
        return;
    }
    SmallVector<char, 28> written;
    // Durations beyond what the written units hold are the writer's refusal, not the reader's.
    if ( !Accepts( [&] { written = MakeTimeDifferenceRepresentation( duration, precision ); } ) ) {
        return;
    }
    TimeDifference read = InterpretTimeDifferenceRepresentation( AsChars( written ) );
    double v = duration.Seconds();
    if ( !std::isfinite( v ) ) {
        FUZZ_CHECK( std::isnan( v ) ? std::isnan( read.Seconds() ) : read == duration );
        return;
    }
    double error = std::fabs( v ) - std::fabs( read.Seconds() );
    double slack = std::fabs( v ) * 1e-15;
    if ( precision >= 1 ) {
        FUZZ_CHECK( error >= -slack && error < DurationStep( precision ) * 1.0000001 + slack );
    } else {
        FUZZ_CHECK( std::fabs( error ) <= precision / 2 + slack + 1e-12 );
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput( const uint8_t* data, size_t size ) {
    FuzzInput input( data, size );
    bool duration = input.Choice( 2 ) == 1;
    double precision = PRECISIONS[input.Choice( std::size( PRECISIONS ) )];
    std::string text = input.Rest();
    Range<char const*> chars( text.data(), text.data() + text.size() );
    if ( duration ) {
        CheckDuration( chars, precision );
    } else {
        CheckInstant( chars, precision );
    }
    // Never throws, and leaves the target alone on failure.
    AbsoluteTime time( 5 );
    if ( !GetObjectFromString( text, time ) ) {
        FUZZ_CHECK( time == AbsoluteTime( 5 ) );
    }
    return 0;
}

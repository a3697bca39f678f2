// TimeText.cpp - exact, locale-free text forms of instants and durations.

#include "Foundation/TimeText.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "Foundation/Date.h"
#include "Foundation/NumberText.h"
#include "Foundation/NumericConversion.h"
#include "Foundation/RepresentationWriting.h"
#include "Foundation/Statistics.h"

namespace {

using RepresentationWriting::MakeWith;

constexpr double SECONDS_PER_MINUTE = 60;
constexpr double SECONDS_PER_HOUR = 3600;
constexpr double SECONDS_PER_DAY = 86400;

// A calendar or clock field: a value too large for unsigned is out of range for the field anyway,
// so it is passed on as the largest unsigned and refused there.
unsigned InterpretField( Range<char const*> text ) {
    unsigned long const value = InterpretUnsignedDecimalRepresentation( text );
    return value > UINT_MAX ? UINT_MAX : static_cast<unsigned>( value );
}

// The fraction digits that show a step of the precision.
unsigned FractionDigits( TimeDifference const& precision ) {
    return Nearby<unsigned>( NumberOfFractionDigits( precision.Seconds() ) );
}

// Whether the fixed writer rounds these seconds of a minute up to 60.
bool RoundsUpToMinute( double seconds, unsigned fractionDigits ) {
    char text[40];
    try {
        WriteUnsignedFixedDecimalRepresentation(
            SplitRange<char*>( Range<char*>( text, text + sizeof text ) ), seconds, fractionDigits,
            2 );
    } catch ( ... ) {
        // Too many digits: the real write fails in its own way.
        return false;
    }
    return text[0] == '6';
}

// NaN and the infinities, which every time and duration form writes alike; false for the rest.
bool WriteSpecial( SplitRange<char*>& out, double seconds ) {
    if ( std::isnan( seconds ) ) {
        out = WriteNotANumberRepresentation( out, seconds );
        return true;
    }
    if ( std::isinf( seconds ) ) {
        out = WriteSignedInfinityRepresentation( out, seconds );
        return true;
    }
    return false;
}

// NaN or an infinity for "NaN", "+inf" and "-inf".
bool InterpretSpecial( Range<char const*> text, double& seconds ) {
    if ( IsNotANumberRepresentation( text ) ) {
        seconds = InterpretNotANumberRepresentation( text );
        return true;
    }
    if ( IsSignedInfinityRepresentation( text ) ) {
        seconds = InterpretSignedInfinityRepresentation( text );
        return true;
    }
    return false;
}

}  // namespace

// --- Instants ---

AbsoluteTime InterpretAbsoluteTimeRepresentation( Range<char const*> text ) {
    double special = 0;
    if ( InterpretSpecial( text, special ) ) {
        return AbsoluteTime( special );
    }
    SplitRange<char const*> const afterYear = Find( text, '-' );
    if ( afterYear.Aft().empty() ) {
        throw InterpretAbsoluteTimeRepresentationFailed();
    }
    Range<char const*> const rest( afterYear.Split() + 1, text.end() );
    SplitRange<char const*> const afterMonth = Find( rest, '-' );
    if ( afterMonth.Aft().empty() ) {
        throw InterpretAbsoluteTimeRepresentationFailed();
    }
    Range<char const*> const dayAndTime( afterMonth.Split() + 1, text.end() );
    SplitRange<char const*> const afterDay = Find( dayAndTime, 'T' );

    unsigned long const yearValue = InterpretUnsignedDecimalRepresentation( afterYear.Fore() );
    if ( yearValue > static_cast<unsigned long>( LONG_MAX ) ) {
        throw InterpretAbsoluteTimeRepresentationFailed();
    }
    long const year = static_cast<long>( yearValue );
    unsigned const month = InterpretField( afterMonth.Fore() );
    unsigned const day = InterpretField( afterDay.Fore() );
    AbsoluteTime const start = Date( year, month, day ).Start();
    if ( afterDay.Aft().empty() ) {
        return start;
    }

    Range<char const*> const time( afterDay.Split() + 1, text.end() );
    SplitRange<char const*> const afterHour = Find( time, ':' );
    if ( afterHour.Aft().empty() ) {
        throw InterpretAbsoluteTimeRepresentationFailed();
    }
    Range<char const*> const minuteAndSeconds( afterHour.Split() + 1, text.end() );
    SplitRange<char const*> const afterMinute = Find( minuteAndSeconds, ':' );
    unsigned const hour = InterpretField( afterHour.Fore() );
    unsigned const minute = InterpretField( afterMinute.Fore() );
    double seconds = 0;
    if ( !afterMinute.Aft().empty() ) {
        seconds = static_cast<double>( InterpretUnsignedFixedDecimalRepresentation(
            Range<char const*>( afterMinute.Split() + 1, text.end() ) ) );
    }
    return start + ( TimeOfDay( hour, minute, seconds ) - TimeOfDay() );
}

SplitRange<char*> WriteAbsoluteTimeRepresentation( SplitRange<char*> out,
                                                   AbsoluteTime const& time,
                                                   TimeDifference const& precision ) {
    if ( WriteSpecial( out, time.Seconds() ) ) {
        return out;
    }
    // Tested on the instant rather than on its date, so instants too far out for a Date are
    // written as infinities as well.
    if ( time >= StartOfGregorianYear( 10000 ) ) {
        return WriteSignedInfinityRepresentation( out, HUGE_VAL );
    }
    if ( time < StartOfGregorianYear( 0 ) ) {
        return WriteSignedInfinityRepresentation( out, -HUGE_VAL );
    }
    // Date and clock come from one split of the instant into whole days and seconds of the day,
    // so that they never disagree about the day the instant falls in.
    double const seconds = time.Seconds();
    double day = std::floor( seconds / SECONDS_PER_DAY );
    // Exact for instants a day or more from the epoch; nearer, it may round to a whole day.
    double ofDay = seconds - day * SECONDS_PER_DAY;
    if ( ofDay < 0 ) {
        day -= 1;
        ofDay += SECONDS_PER_DAY;
    }
    if ( ofDay >= SECONDS_PER_DAY ) {
        day += 1;
        ofDay -= SECONDS_PER_DAY;
    }
    // Whole seconds are truncated; a fraction is rounded by the fixed writer, which writes a
    // second of 60 rather than carry into the minute. Only where that would end the day is the
    // instant carried, into the next day's midnight, unless that day is past the last writable
    // year.
    if ( precision.Seconds() >= 1 ) {
        ofDay = std::floor( ofDay );
    }
    unsigned hour = Nearby<unsigned>( std::floor( ofDay / SECONDS_PER_HOUR ) );
    double const ofHour = ofDay - hour * SECONDS_PER_HOUR;
    unsigned minute = Nearby<unsigned>( std::floor( ofHour / SECONDS_PER_MINUTE ) );
    double ofMinute = ofHour - minute * SECONDS_PER_MINUTE;
    if ( precision.Seconds() < 1 && hour == 23 && minute == 59 &&
         RoundsUpToMinute( ofMinute, FractionDigits( precision ) ) &&
         AbsoluteTime( ( day + 1 ) * SECONDS_PER_DAY ) < StartOfGregorianYear( 10000 ) ) {
        day += 1;
        hour = 0;
        minute = 0;
        ofMinute = 0;
    }

    Date const date( AbsoluteTime( day * SECONDS_PER_DAY ) );
    out = WriteUnsignedDecimalRepresentation( out, Narrow<unsigned long>( date.Year() ), 4 );
    out = out << '-';
    out = WriteUnsignedDecimalRepresentation( out, date.Month(), 2 );
    out = out << '-';
    out = WriteUnsignedDecimalRepresentation( out, date.Day(), 2 );
    if ( precision.Seconds() >= SECONDS_PER_DAY ) {
        return out;
    }
    out = out << 'T';
    out = WriteUnsignedDecimalRepresentation( out, hour, 2 );
    out = out << ':';
    out = WriteUnsignedDecimalRepresentation( out, minute, 2 );
    if ( precision.Seconds() >= SECONDS_PER_MINUTE ) {
        return out;
    }
    out = out << ':';
    if ( precision.Seconds() >= 1 ) {
        return WriteUnsignedDecimalRepresentation( out, Nearby<unsigned long>( ofMinute ), 2 );
    }
    return WriteUnsignedFixedDecimalRepresentation( out, ofMinute, FractionDigits( precision ), 2 );
}

SmallVector<char, 28> MakeAbsoluteTimeRepresentation( AbsoluteTime const& time,
                                                      TimeDifference const& precision ) {
    return MakeWith<28>( [&]( SplitRange<char*> out ) {
        return WriteAbsoluteTimeRepresentation( out, time, precision );
    } );
}

std::string MakeTimeString( AbsoluteTime const& time ) {
    SmallVector<char, 28> const text = MakeAbsoluteTimeRepresentation( time, 1 );
    return std::string( text.begin(), text.end() );
}

std::string AbsoluteTimeToString( AbsoluteTime const& time ) {
    return MakeTimeString( time );
}

bool GetObjectFromString( std::string const& text, AbsoluteTime& time ) {
    try {
        time = InterpretAbsoluteTimeRepresentation(
            Range<char const*>( text.data(), text.data() + text.size() ) );
        return true;
    } catch ( ... ) {
        return false;
    }
}

// --- Durations ---

TimeDifference InterpretTimeDifferenceRepresentation( Range<char const*> text ) {
    double special = 0;
    if ( InterpretSpecial( text, special ) ) {
        return TimeDifference( special );
    }
    char const* position = text.begin();
    bool const signed_ = position != text.end() && ( *position == '+' || *position == '-' );
    if ( signed_ ) {
        ++position;
    }
    // Each unit letter is looked for after the one before, so the units come in order, each at
    // most once.
    Range<char const*> parts[4];
    char const units[4] = { 'd', 'h', 'm', 's' };
    for ( int i = 0; i < 4; ++i ) {
        char const* letter = std::find( position, text.end(), units[i] );
        if ( letter != text.end() ) {
            parts[i] = Range<char const*>( position, letter );
            position = letter + 1;
        }
    }
    // After an "s" nothing may follow; without one, nothing may follow the last unit.
    if ( position != text.end() ) {
        throw InterpretTimeDifferenceRepresentationFailed();
    }
    double const seconds =
        static_cast<double>( InterpretUnsignedFixedDecimalRepresentation( parts[3] ) );
    double const minutes =
        static_cast<double>( InterpretUnsignedDecimalRepresentation( parts[2] ) );
    double const hours = static_cast<double>( InterpretUnsignedDecimalRepresentation( parts[1] ) );
    double const days = static_cast<double>( InterpretUnsignedDecimalRepresentation( parts[0] ) );
    double const value =
        seconds + minutes * SECONDS_PER_MINUTE + hours * SECONDS_PER_HOUR + days * SECONDS_PER_DAY;
    // The sign is tested last, so faults in the body are reported first.
    if ( !signed_ ) {
        throw NotASignRepresentation();
    }
    return TimeDifference( text[0] == '-' ? -value : value );
}

SplitRange<char*> WriteTimeDifferenceRepresentation( SplitRange<char*> out,
                                                     TimeDifference const& value,
                                                     TimeDifference const& precision ) {
    if ( WriteSpecial( out, value.Seconds() ) ) {
        return out;
    }
    out = out << ( value.Seconds() < 0 ? '-' : '+' );
    double v = std::fabs( value.Seconds() );
    double const p = precision.Seconds();
    double const m = std::max( p, v );
    unsigned digits = 1;
    // One unit: its whole count, then its letter; later units take two digits.
    auto const writeUnit = [&]( double count, char letter ) {
        if ( !( count < 18446744073709551616.0 ) ) {
            throw ConversionLostHugePositive<unsigned long, double>( count );
        }
        out = WriteUnsignedDecimalRepresentation( out, Nearby<unsigned long>( count ), digits );
        out = out << letter;
        digits = 2;
    };
    // The count and the remainder come from one exact fmod: a quotient rounded up past a whole
    // count would otherwise write a whole unit too many for very long durations.
    auto const writeWholeUnits = [&]( double unit, char letter ) {
        double const rest = std::fmod( v, unit );
        writeUnit( std::round( ( v - rest ) / unit ), letter );
        v = rest;
    };
    if ( m >= SECONDS_PER_DAY ) {
        writeWholeUnits( SECONDS_PER_DAY, 'd' );
    }
    if ( m >= SECONDS_PER_HOUR && p < SECONDS_PER_DAY ) {
        writeWholeUnits( SECONDS_PER_HOUR, 'h' );
    }
    if ( m >= SECONDS_PER_MINUTE && p < SECONDS_PER_HOUR ) {
        writeWholeUnits( SECONDS_PER_MINUTE, 'm' );
    }
    if ( p < SECONDS_PER_MINUTE ) {
        if ( p >= 1 ) {
            writeUnit( std::floor( v ), 's' );
        } else {
            out = WriteUnsignedFixedDecimalRepresentation( out, v, FractionDigits( precision ),
                                                           digits );
            out = out << 's';
        }
    }
    return out;
}

SmallVector<char, 28> MakeTimeDifferenceRepresentation( TimeDifference const& value,
                                                        TimeDifference const& precision ) {
    return MakeWith<28>( [&]( SplitRange<char*> out ) {
        return WriteTimeDifferenceRepresentation( out, value, precision );
    } );
}

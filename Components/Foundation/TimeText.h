// TimeText.h - exact, locale-free text forms of instants and durations.

#pragma once

#include <string>

#include "Foundation/Exceptions.h"
#include "Foundation/Range.h"
#include "Foundation/SmallVector.h"
#include "Runtime/AbsoluteTime.h"
#include "Runtime/TimeDifference.h"

// The forms follow those of numbers (NumberText.h): Interpret… reads a whole text, Write… writes
// at the split and returns it advanced, Make… returns the text in a small vector. Their numeric
// pieces are read and written as unsigned decimals, so the rules and exceptions of those hold
// inside these forms too. Instants are UTC; no time zone is read or written.

class InterpretAbsoluteTimeRepresentationFailed : public BasicException {};

class InterpretTimeDifferenceRepresentationFailed : public BasicException {};

// "2017-05-25", "2017-05-25T07:04", "2017-05-25T07:04:09.25", "NaN", "+inf", "-inf". Month, day
// and time of day out of range throw InvalidDate or InvalidTimeOfDay.
AbsoluteTime InterpretAbsoluteTimeRepresentation( Range<char const*> text );

// The date, then as much of the time of day as the precision asks for: nothing from a day up,
// hours and minutes from a minute up, whole seconds from a second up, else fraction digits. Years
// after 9999 are written "+inf", years before 0 "-inf".
SplitRange<char*> WriteAbsoluteTimeRepresentation( SplitRange<char*> out,
                                                   AbsoluteTime const& time,
                                                   TimeDifference const& precision );

// Room for eight fraction digits.
SmallVector<char, 28> MakeAbsoluteTimeRepresentation( AbsoluteTime const& time,
                                                      TimeDifference const& precision );

// To the second: "2017-05-25T07:04:09".
std::string MakeTimeString( AbsoluteTime const& time );
std::string AbsoluteTimeToString( AbsoluteTime const& time );

// The whole text as an instant; false with the target unchanged on any failure. Never throws.
bool GetObjectFromString( std::string const& text, AbsoluteTime& time );

// A sign, then days, hours, minutes and seconds, each optional, in that order: "+2d03h04m05.25s",
// "-90s", "+" (zero). "NaN", "+inf" and "-inf" too. The sign is required.
TimeDifference InterpretTimeDifferenceRepresentation( Range<char const*> text );

// The sign, then the units from the largest that the value or the precision reaches down to the
// precision, smaller units truncated away: 3725 s at a precision of 60 s is "+1h02m".
SplitRange<char*> WriteTimeDifferenceRepresentation( SplitRange<char*> out,
                                                     TimeDifference const& value,
                                                     TimeDifference const& precision );

SmallVector<char, 28> MakeTimeDifferenceRepresentation( TimeDifference const& value,
                                                        TimeDifference const& precision );

// NumberText.h - exact, locale-free text forms of integers, decimals, not-a-number and infinities.

#pragma once

#include "Foundation/Exceptions.h"
#include "Foundation/Range.h"
#include "Foundation/SmallVector.h"

// Each form has up to four functions:
//   Is…Representation(text)          whether the text is exactly the form (NaN and infinities);
//   Interpret…Representation(text)   reads the whole text: no blanks, no trailing text, no locale;
//   Write…Representation(out, …)     writes at the split and returns the split advanced past it;
//   Make…Representation(…)           the same text in a small vector, with no heap allocation.
// A Write… that throws may have stored characters in the aft part but returns no advanced split.

class NotADigitRepresentation : public BasicException {};

class InterpretUnsignedDecimalRepresentationFailed : public BasicException {};

class WriteUnsignedDecimalRepresentationFailed : public BasicException {};

class NotASignRepresentation : public BasicException {};

class SignedMagnitudeFailed : public BasicException {};

class SignedNegationFailed : public BasicException {};

class NotAHexDigitRepresentation : public BasicException {};

class InterpretUnsignedHexadecimalRepresentationFailed : public BasicException {};

class WriteUnsignedHexadecimalRepresentationFailed : public BasicException {};

class WriteUnsignedFixedDecimalRepresentationFailed : public BasicException {};

class WriteUnsignedFloatingDecimalRepresentationFailed : public BasicException {};

class NotANotANumberRepresentation : public BasicException {};

class NotANotANumber : public BasicException {};

class NotAnUnsignedInfinityRepresentation : public BasicException {};

class NotAnUnsignedInfinity : public BasicException {};

// Unsigned decimal: digits only; empty reads as 0; at most 18446744073709551615. The writer pads
// with zeros to the minimum digits; 0 with minimum 0 writes nothing.
unsigned long InterpretUnsignedDecimalRepresentation( Range<char const*> text );
SplitRange<char*> WriteUnsignedDecimalRepresentation( SplitRange<char*> out,
                                                      unsigned long value,
                                                      unsigned int minimumDigits );
SmallVector<char, 20> MakeUnsignedDecimalRepresentation( unsigned long value,
                                                         unsigned int minimumDigits );

// Signed decimal: the sign is always present ("+0", "-12"); minimum digits count digits only.
long InterpretSignedDecimalRepresentation( Range<char const*> text );
SplitRange<char*> WriteSignedDecimalRepresentation( SplitRange<char*> out,
                                                    long value,
                                                    unsigned int minimumDigits );
SmallVector<char, 20> MakeSignedDecimalRepresentation( long value, unsigned int minimumDigits );

// Unsigned hexadecimal: no prefix; either case is read, the flag chooses the case written.
unsigned long InterpretUnsignedHexadecimalRepresentation( Range<char const*> text );
SplitRange<char*> WriteUnsignedHexadecimalRepresentation( SplitRange<char*> out,
                                                          unsigned long value,
                                                          unsigned int minimumDigits,
                                                          bool upperCase );
SmallVector<char, 16> MakeUnsignedHexadecimalRepresentation( unsigned long value,
                                                             unsigned int minimumDigits,
                                                             bool upperCase );

// Fixed decimal: integer digits, a point (always written) and the fraction digits, rounded half
// up: 3.14159 with 2 and 1 is "3.14", 2.7 with 0 and 1 is "3.". "NaN" and "inf" are accepted.
// An integer part of 2^64 or more cannot be written and throws
// WriteUnsignedFixedDecimalRepresentationFailed.
long double InterpretUnsignedFixedDecimalRepresentation( Range<char const*> text );
SplitRange<char*> WriteUnsignedFixedDecimalRepresentation( SplitRange<char*> out,
                                                           long double x,
                                                           unsigned int fractionDigits,
                                                           unsigned int minimumIntegerDigits );
SmallVector<char, 22> MakeUnsignedFixedDecimalRepresentation( long double x,
                                                              unsigned int fractionDigits,
                                                              unsigned int minimumIntegerDigits );

long double InterpretSignedFixedDecimalRepresentation( Range<char const*> text );
SplitRange<char*> WriteSignedFixedDecimalRepresentation( SplitRange<char*> out,
                                                         long double x,
                                                         unsigned int fractionDigits,
                                                         unsigned int minimumIntegerDigits );
SmallVector<char, 22> MakeSignedFixedDecimalRepresentation( long double x,
                                                            unsigned int fractionDigits,
                                                            unsigned int minimumIntegerDigits );

// Floating decimal: a fixed-decimal mantissa with the given integer digits, "e" and a signed
// exponent: 1234.56 with 1, 3 and 2 is "1.235e+03".
long double InterpretUnsignedFloatingDecimalRepresentation( Range<char const*> text );
SplitRange<char*> WriteUnsignedFloatingDecimalRepresentation( SplitRange<char*> out,
                                                              long double x,
                                                              unsigned int integerDigits,
                                                              unsigned int fractionDigits,
                                                              unsigned int exponentDigits );
SmallVector<char, 28> MakeUnsignedFloatingDecimalRepresentation( long double x,
                                                                 unsigned int integerDigits,
                                                                 unsigned int fractionDigits,
                                                                 unsigned int exponentDigits );

long double InterpretSignedFloatingDecimalRepresentation( Range<char const*> text );
SplitRange<char*> WriteSignedFloatingDecimalRepresentation( SplitRange<char*> out,
                                                            long double x,
                                                            unsigned int integerDigits,
                                                            unsigned int fractionDigits,
                                                            unsigned int exponentDigits );
SmallVector<char, 28> MakeSignedFloatingDecimalRepresentation( long double x,
                                                               unsigned int integerDigits,
                                                               unsigned int fractionDigits,
                                                               unsigned int exponentDigits );

// Not-a-number: exactly "NaN"; reads as the positive quiet NaN 0x7FF8000000000000.
bool IsNotANumberRepresentation( Range<char const*> text );
double InterpretNotANumberRepresentation( Range<char const*> text );
SplitRange<char*> WriteNotANumberRepresentation( SplitRange<char*> out, double x );
SmallVector<char, 3> MakeNotANumberRepresentation( double x );

// Positive infinity: exactly "inf".
bool IsUnsignedInfinityRepresentation( Range<char const*> text );
double InterpretUnsignedInfinityRepresentation( Range<char const*> text );
SplitRange<char*> WriteUnsignedInfinityRepresentation( SplitRange<char*> out, double x );
SmallVector<char, 3> MakeUnsignedInfinityRepresentation( double x );

// Either infinity: "+inf" or "-inf".
bool IsSignedInfinityRepresentation( Range<char const*> text );
double InterpretSignedInfinityRepresentation( Range<char const*> text );
SplitRange<char*> WriteSignedInfinityRepresentation( SplitRange<char*> out, double x );
SmallVector<char, 4> MakeSignedInfinityRepresentation( double x );

// QuantityText.h - durations and data sizes written as numbers with unit letters ("1.5 GB",
// "2 days 3h"), as answers, question filters and the throttle file write them.

#pragma once

#include <cstddef>
#include <string>

#include "Foundation/Exceptions.h"

// No number is left in a text handed to StripNumber.
class StringNotNumeric : public BasicException {};

// The next number at or after position (digits and points from the first digit); position moves
// past it. Throws StringNotNumeric when there is none.
double StripNumber( std::string const& text, std::size_t& position );

// Seconds (or bytes) per unit of the next unit letter at or after position; position moves to the
// next digit after the letter, or to npos. No letter found means a unit of 1.
double StripTimeUnits( std::string const& text, std::size_t& position );
double StripDataSizeUnits( std::string const& text, std::size_t& position );

using UnitStripper = double ( * )( std::string const& text, std::size_t& position );

// The sum of the text's number-and-unit terms; 0 for an empty text. Throws StringNotNumeric for a
// text without digits.
double SumOfQuantityTerms( std::string const& text, UnitStripper strip );

// The sums of SumOfQuantityTerms in seconds (Y, W, D, H, M, MO, S) and in bytes (T, G, M, K, B);
// negative infinity for a text without digits, so such texts sort first. The flag is not used.
double TimeDiffToDouble( std::string const& text, bool ignoreCase );
double DataSizeToDouble( std::string const& text, bool ignoreCase );

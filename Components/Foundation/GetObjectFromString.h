// GetObjectFromString.h - reading a whole text as a value, reporting success instead of throwing.

#pragma once

#include <string>

class IP6Address;

// Reads the whole text as a T by the classic rules (no blanks, no grouping, no prefixes) and
// stores it in value only on success. An empty or malformed text, or one out of T's range,
// gives false and leaves value as it was; nothing is thrown or logged.
//   int, long: an optional sign and decimal digits within the signed 32- or 64-bit range.
//   unsigned short, unsigned int, unsigned long: an optional sign and decimal digits whose
//     magnitude fits the 16, 32 or 64 bits; "-" negates modulo 2 to the power of the width.
//   bool: "0" or "1" after leading zeros and an optional "+" ("-" only before zeros).
//   double: decimal floating point with an optional exponent, and "nan" and "inf" in any case;
//     a magnitude beyond the largest double gives false, one below the smallest gives 0.
// std::string takes the whole text as it is, an empty one included, and always succeeds.
template <typename T>
bool GetObjectFromString( std::string const& text, T& value );

extern template bool GetObjectFromString<int>( std::string const& text, int& value );
extern template bool GetObjectFromString<long>( std::string const& text, long& value );
template <>
bool GetObjectFromString<unsigned short>( std::string const& text, unsigned short& value );
extern template bool GetObjectFromString<unsigned int>( std::string const& text,
                                                        unsigned int& value );
extern template bool GetObjectFromString<unsigned long>( std::string const& text,
                                                         unsigned long& value );
extern template bool GetObjectFromString<bool>( std::string const& text, bool& value );
extern template bool GetObjectFromString<double>( std::string const& text, double& value );

template <>
bool GetObjectFromString<std::string>( std::string const& text, std::string& value );

// Defined with the address texts (IPAddressText.cpp): an IPv6 text (one with a colon), else four
// dotted decimal octets, taken as the IPv4-mapped address. Anything else, the empty text
// included, gives false.
template <>
bool GetObjectFromString<IP6Address>( std::string const& text, IP6Address& value );

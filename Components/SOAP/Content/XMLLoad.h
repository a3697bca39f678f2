// XMLLoad.h - readers of a request element's named child into a value.

#pragma once

// Reads the named child's text into value when the element has such a child (not nil); leaves
// value as it was otherwise, and when the text does not convert. A child named twice throws
// TooManyTagsWithSameName.
template <typename T, typename TagData>
void XMLLoad( TagData const& element, char const* name, T& value );

class KorvelSOAPTagData;

// The whole text as an unsigned 32-bit decimal with an optional sign ("-" negates modulo 2^32).
template <>
void XMLLoad<unsigned int, KorvelSOAPTagData>( KorvelSOAPTagData const& element,
                                               char const* name,
                                               unsigned int& value );
// "0" or "1" after leading zeros and an optional sign ("-" only before zeros).
template <>
void XMLLoad<bool, KorvelSOAPTagData>( KorvelSOAPTagData const& element,
                                       char const* name,
                                       bool& value );

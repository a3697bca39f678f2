// TextString.cpp - stream input and output of UTF-8 text strings.

#include "Foundation/TextString.h"

#include <istream>
#include <ostream>

std::ostream& operator<<( std::ostream& stream, TextString<UTF8> const& text ) {
    return stream << text.All();
}

std::istream& operator>>( std::istream& stream, TextString<UTF8>& text ) {
    // Starting from the old text keeps it when the extractor's sentry fails, as a string's would.
    std::string word = text;
    stream >> word;
    text = TextString<UTF8>( word, UTF8() );
    return stream;
}

std::istream& getline( std::istream& stream, TextString<UTF8>& text ) {
    std::string line = text;
    std::getline( stream, line );
    text = TextString<UTF8>( line, UTF8() );
    return stream;
}

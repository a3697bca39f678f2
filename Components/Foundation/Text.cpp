// Text.cpp - stream and log output of texts.

#include "Foundation/Text.h"

#include <ostream>

#include "Foundation/LogStream.h"

std::ostream& operator<<( std::ostream& stream, Text<UTF8> const& text ) {
    return stream.write( reinterpret_cast<char const*>( text.begin() ),
                         static_cast<std::streamsize>( text.size() ) );
}

std::ostream& operator<<( std::ostream& stream, Text<UTF32> const& text ) {
    return stream << MakeUTF8String( text );
}

LogStream& operator<<( LogStream& stream, Text<UTF8> const& text ) {
    stream.Write( reinterpret_cast<char const*>( text.begin() ), text.size() );
    return stream;
}

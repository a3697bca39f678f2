// HashedString.cpp - the system-wide string hash and the text forms of hashed strings.

#include "Client/Questions/HashedString.h"

#include <istream>
#include <limits>
#include <ostream>

#include "Foundation/InStream.h"
#include "Foundation/LogStream.h"
#include "Foundation/OutStream.h"
#include "Foundation/PercentEncoding.h"
#include "Foundation/StreamFormats.h"

namespace {

constexpr UnsignedDecimal HASH_FORMAT{ 10 };

}  // namespace

std::uint64_t FNV64HashString( std::string_view text, bool caseInsensitive ) {
    return caseInsensitive ? HashedStringDetail::Fnv64<true>( text )
                           : HashedStringDetail::Fnv64<false>( text );
}

std::string MakeUTF8String( Text<UTF8> text ) {
    return std::string( reinterpret_cast<char const*>( text.begin() ), text.size() );
}

LogStream& operator<<( LogStream& stream, HashedString const& s ) {
    return stream << s.GetHash() << " " << PercentEncode( s.GetText() );
}

std::ostream& operator<<( std::ostream& stream, HashedString const& s ) {
    stream << s.GetHash() << ' ';
    // The reader takes no text after the empty text's hash, so a text that collides with it is
    // left out: written, it would be read as the next field and spoil the rest of the stream.
    if ( s.GetHash() != HashedString::emptyStringHash ) {
        stream << PercentEncode( s.GetText() );
    }
    return stream;
}

std::istream& operator>>( std::istream& stream, HashedString& s ) {
    std::uint32_t hash = 0;
    if ( !( stream >> hash ) ) {
        return stream;
    }
    if ( hash == HashedString::emptyStringHash ) {
        s = HashedString( hash, std::string_view() );
        return stream;
    }
    std::string token;
    if ( stream >> token ) {
        // Bytes come back unchanged; PercentDecodeFailed leaves the target as it was.
        s = HashedString( hash, PercentDecodeString( token, false ) );
    }
    return stream;
}

OutStream& operator<<( OutStream& out, HashedString const& s ) {
    WriteFormattedUIntMax( out, HASH_FORMAT, s.GetHash() );
    out << s.String();
    return out;
}

InStream& operator>>( InStream& in, HashedString& s ) {
    auto const hash = static_cast<std::uint32_t>(
        ReadFormattedUIntMax( in, HASH_FORMAT, std::numeric_limits<std::uint32_t>::max() ) );
    std::string text;
    in >> text;
    s = HashedString( hash, std::move( text ) );
    return in;
}

InStream& operator>>( InStream& in, Owned<Text<UTF8>>& text ) {
    std::string bytes;
    in >> bytes;
    auto const* begin = reinterpret_cast<UTF8::Unit const*>( bytes.data() );
    text = CopyText( Text<UTF8>( begin, begin + bytes.size() ) );
    return in;
}

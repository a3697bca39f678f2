// StringUtilities.cpp - whole-file writes and reads, file sections and the rest of a stream; small
// exact string chores: hex text, trimming, line endings, substring removal and insertion, HTML,
// Canonical XML and regular-expression escapes, delimiter remapping.

#include "Foundation/StringUtilities.h"

#include <algorithm>
#include <array>
#include <istream>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "Foundation/Assertions.h"
#include "Foundation/Hex.h"
#include "Foundation/NumericConversion.h"
#include "Foundation/StringSink.h"
#include "Foundation/UnixFileSink.h"
#include "Foundation/UnixFileSource.h"

namespace {

// Lower case too: the system's own hex writers produce it. Any other character counts as 0.
unsigned LenientHexDigitValue( char c ) {
    unsigned char const value = HEX_DIGIT_VALUES.of[static_cast<unsigned char>( c )];
    return value == NOT_A_HEX_DIGIT ? 0 : value;
}

void CreateParentFolder( boost::filesystem::path const& path ) {
    boost::filesystem::path const parent = path.parent_path();
    if ( !parent.empty() && !boost::filesystem::exists( parent ) ) {
        boost::filesystem::create_directories( parent );
    }
}

}  // namespace

void StringToFile( Range<std::uint8_t const*> bytes, std::string const& path ) {
    UnixFileSink( path, UnixFileSink::Create ).WriteAndEnd( bytes );
}

void StringToFile( Range<std::uint8_t const*> bytes, boost::filesystem::path const& path ) {
    CreateParentFolder( path );
    StringToFile( bytes, path.string() );
}

void StringToFile( std::string const& text, boost::filesystem::path const& path ) {
    StringToFile( AsOctets( text ), path );
}

void AppendStringToFile( Range<std::uint8_t const*> bytes, std::string const& path ) {
    UnixFileSink( path, UnixFileSink::Append ).WriteAndEnd( bytes );
}

void AppendStringToFile( Range<std::uint8_t const*> bytes, boost::filesystem::path const& path ) {
    AppendStringToFile( bytes, path.string() );
}

void AppendStringToFile( std::string const& text, boost::filesystem::path const& path ) {
    AppendStringToFile( AsOctets( text ), path.string() );
}

std::string FileToString( std::string const& path ) {
    UnixFileSource source( path );
    StringSink sink;
    // Only a hint: files under /proc report a size of 0 and still have content.
    sink.Reserve( Narrow<std::size_t>( source.GetFileSize() ) );
    source.Pipe( sink );
    return sink.TakeString();
}

std::string FileToString( boost::filesystem::path const& path ) {
    return FileToString( path.string() );
}

std::string FileSectionToString( std::string const& path, long offset, unsigned long length ) {
    UnixFileSource source( path );
    long const size = Narrow<long>( source.GetFileSize() );
    if ( offset < 0 ) {
        offset += size;
    }
    source.Seek( std::clamp( offset, 0L, size ) );
    std::string result;
    std::array<std::uint8_t, 8192> buffer;
    while ( !source.exhausted && result.size() < length ) {
        std::size_t const wanted = std::min<unsigned long>( length - result.size(), buffer.size() );
        std::size_t const count =
            source.ReadSome( Range<std::uint8_t*>( buffer.data(), buffer.data() + wanted ) );
        result.append( reinterpret_cast<char const*>( buffer.data() ), count );
    }
    return result;
}

std::string StreamToString( std::istream& stream ) {
    stream.exceptions( std::ios_base::badbit | std::ios_base::failbit );
    std::istream::pos_type const start = stream.tellg();
    stream.seekg( 0, std::ios_base::end );
    std::istream::pos_type const end = stream.tellg();
    stream.seekg( start );
    unsigned int const length = Narrow<unsigned int>( static_cast<long>( end - start ) );
    // An empty rest is a valid answer, not a failed check.
    std::string result( length, '\0' );
    if ( length > 0 ) {
        stream.read( result.data(), length );
    }
    return result;
}

std::string BytesToString( Range<std::uint8_t const*> bytes ) {
    return std::string( reinterpret_cast<char const*>( bytes.begin() ), bytes.size() );
}

std::string MakeHexString( Range<std::uint8_t const*> bytes ) {
    std::string text( 2 * bytes.size(), '\0' );
    char* out = text.data();
    for ( std::uint8_t const b : bytes ) {
        *out++ = UPPER_HEX_DIGITS[b >> 4];
        *out++ = UPPER_HEX_DIGITS[b & 15];
    }
    return text;
}

SplitRange<std::uint8_t*> ReadHexString( std::string const& text, SplitRange<std::uint8_t*> out ) {
    std::size_t const count = text.size() / 2;
    if ( out.Aft().size() < count ) {
        throw OutputRangeTooSmall();
    }
    std::uint8_t* target = out.Split();
    for ( std::size_t i = 0; i < count; ++i ) {
        target[i] = static_cast<std::uint8_t>( LenientHexDigitValue( text[2 * i] ) * 16 +
                                               LenientHexDigitValue( text[2 * i + 1] ) );
    }
    return out.Advance( count );
}

std::string TrimWhiteSpace( std::string const& text ) {
    static char const BLANKS[] = " \t\r\n";
    std::string::size_type const first = text.find_first_not_of( BLANKS );
    if ( first == std::string::npos ) {
        return std::string();
    }
    std::string::size_type const last = text.find_last_not_of( BLANKS );
    return text.substr( first, last - first + 1 );
}

std::string Dos2UnixLineEndings( std::string const& text ) {
    std::string result;
    result.reserve( text.size() );
    for ( std::size_t i = 0; i < text.size(); ++i ) {
        if ( text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n' ) {
            continue;
        }
        result += text[i];
    }
    return result;
}

std::string ReplaceCRLFWithLF( std::string const& text ) {
    std::string result = Dos2UnixLineEndings( text );
    for ( char& c : result ) {
        if ( c == '\r' ) {
            c = '\n';
        }
    }
    return result;
}

std::string ReplaceSlashes( std::string const& text ) {
    std::string result( text );
    for ( char& c : result ) {
        if ( c == '/' ) {
            c = '\\';
        }
    }
    return result;
}

void RemoveFromString( std::string& text, std::string const& pattern ) {
    // An empty pattern is found for ever.
    KORVEL_ASSERT( !pattern.empty() );
    // An erase can only create a new occurrence that starts before the erased one, at most
    // pattern.size() - 1 characters earlier, so the search resumes there rather than at the
    // start: the same result as restarting, without quadratic rescans of the prefix.
    std::string::size_type from = 0;
    for ( ;; ) {
        std::string::size_type const found = text.find( pattern, from );
        if ( found == std::string::npos ) {
            return;
        }
        text.erase( found, pattern.size() );
        from = found >= pattern.size() - 1 ? found - ( pattern.size() - 1 ) : 0;
    }
}

void InterpolateIntoString( std::string& text,
                            std::string const& insertion,
                            unsigned long interval,
                            unsigned long offset ) {
    KORVEL_ASSERT( interval > 0 );
    if ( offset >= text.size() ) {
        return;
    }
    // Built in one pass instead of repeated inserts: the same positions, linear time.
    std::string result;
    std::size_t const insertions = ( text.size() - offset - 1 ) / interval + 1;
    result.reserve( text.size() + insertions * insertion.size() );
    result.append( text, 0, offset );
    for ( std::size_t position = offset; position < text.size(); position += interval ) {
        result += insertion;
        result.append( text, position, interval );
    }
    text.swap( result );
}

void InterpolateIntoStringWithIntervalOffset( std::string& text,
                                              std::string const& insertion,
                                              unsigned long interval ) {
    InterpolateIntoString( text, insertion, interval, interval );
}

void RemoveHTMLEscapes( std::string& text ) {
    if ( text.find( '&' ) == std::string::npos ) {
        return;
    }
    ReplaceEntity( text, "&lt;", "<" );
    ReplaceEntity( text, "&gt;", ">" );
    ReplaceEntity( text, "&quot;", "\"" );
    ReplaceEntity( text, "&#039;", "'" );
    // Last, so that the escaped form of an entity becomes that entity and nothing more.
    ReplaceEntity( text, "&amp;", "&" );
}

std::string UnEscapeHTMLString( std::string const& text ) {
    std::string unescaped( text );
    RemoveHTMLEscapes( unescaped );
    return unescaped;
}

bool NeedsHTMLEscapes( std::string const& text ) {
    static char const SPECIAL[] = "&<>\"'";
    return text.find_first_of( SPECIAL, 0, sizeof SPECIAL - 1 ) != std::string::npos;
}

void AppendXMLElementEscapedString( std::string const& text, std::string& out ) {
    out.reserve( out.size() + text.size() );
    for ( char const c : text ) {
        switch ( c ) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '\r':
            out += "&#xD;";
            break;
        default:
            out += c;
        }
    }
}

void AppendXMLAttributeEscapedString( std::string const& text, std::string& out ) {
    out.reserve( out.size() + text.size() );
    for ( char const c : text ) {
        switch ( c ) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\t':
            out += "&#x9;";
            break;
        case '\n':
            out += "&#xA;";
            break;
        case '\r':
            out += "&#xD;";
            break;
        default:
            out += c;
        }
    }
}

bool IsValidXMLCharacter( unsigned char c ) {
    if ( c < 0x20 ) {
        return c == '\t' || c == '\n' || c == '\r';
    }
    return c != 0x7F;
}

bool IsValidXMLString( std::string const& text ) {
    for ( char const c : text ) {
        if ( !IsValidXMLCharacter( static_cast<unsigned char>( c ) ) ) {
            return false;
        }
    }
    return true;
}

bool IsRegExCharacter( char c ) {
    switch ( c ) {
    case '!':
    case '$':
    case '(':
    case ')':
    case '*':
    case '+':
    case '-':
    case '.':
    case ':':
    case '<':
    case '=':
    case '>':
    case '?':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '{':
    case '|':
    case '}':
        return true;
    default:
        return false;
    }
}

std::string EscapeRegExCharacters( std::string const& text ) {
    std::string result;
    result.reserve( text.size() + text.size() / 4 );
    for ( char const c : text ) {
        if ( IsRegExCharacter( c ) ) {
            result += '\\';
        }
        result += c;
    }
    return result;
}

std::vector<std::string>& TheDelimiterTable() {
    static std::vector<std::string> table;
    return table;
}

std::string RemapDelimiter( unsigned char index ) {
    std::vector<std::string> const& table = TheDelimiterTable();
    return index < table.size() ? table[index] : std::string( "," );
}

// StringHelpers.cpp - everyday text chores and the encoded string values.

#include "Foundation/StringHelpers.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iomanip>
#include <locale>
#include <sstream>

#include <boost/lexical_cast.hpp>
#include <boost/regex.hpp>

#include "Foundation/HTMLEscape.h"
#include "Foundation/Hex.h"
#include "Foundation/PercentEncoding.h"
#include "Foundation/ScriptMarkers.h"
#include "Foundation/StringUtilities.h"

namespace {

char FoldASCII( char c ) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>( c - 'A' + 'a' ) : c;
}

template <typename Iterator>
bool EqualFolded( std::string const& a, Iterator begin, Iterator end ) {
    return a.size() == static_cast<std::size_t>( end - begin ) &&
           std::equal( a.begin(), a.end(), begin, [&]( char x, auto y ) {
               return FoldASCII( x ) == FoldASCII( static_cast<char>( y ) );
           } );
}

boost::regex Compile( std::string const& pattern, bool ignoreCase ) {
    return boost::regex(
        pattern, ignoreCase ? boost::regex::perl | boost::regex::icase : boost::regex::perl );
}

// Escaped exactly as EscapeRegExCharacters would escape what it stands for.
bool IsEscapedLiteral( std::string const& literal ) {
    std::string unescaped;
    return RemoveEscapeSlashes( literal, unescaped ) &&
           EscapeRegExCharacters( unescaped ) == literal;
}

bool StartsWith( std::string const& text, char const* prefix ) {
    return text.compare( 0, std::strlen( prefix ), prefix ) == 0;
}

bool EndsWith( std::string const& text, char const* suffix ) {
    std::size_t const n = std::strlen( suffix );
    return text.size() >= n && text.compare( text.size() - n, n, suffix ) == 0;
}

template <typename Number>
void SplitNumbers( std::vector<Number>& out, std::string const& text, char delimiter ) {
    std::size_t start = 0;
    while ( start < text.size() ) {
        std::size_t const end = std::min( text.find( delimiter, start ), text.size() );
        Number value;
        if ( boost::conversion::try_lexical_convert( text.substr( start, end - start ), value ) &&
             value != 0 ) {
            out.push_back( value );
        }
        start = end + 1;
    }
}

}  // namespace

std::string const& EmptyString() {
    static std::string const empty;
    return empty;
}

std::wstring const& EmptyWString() {
    static std::wstring const empty;
    return empty;
}

bool EqualIgnoringCase( std::string const& a, std::string const& b ) {
    return EqualFolded( a, b.begin(), b.end() );
}

bool EqualIgnoringCase( std::string const& a, Range<unsigned char const*> b ) {
    return EqualFolded( a, b.begin(), b.end() );
}

bool ConstantTimeCompare( std::string const& a, std::string const& b ) {
    if ( a.size() != b.size() ) {
        return false;
    }
    unsigned char difference = 0;
    for ( std::size_t i = 0; i < a.size(); ++i ) {
        difference |= static_cast<unsigned char>( a[i] ^ b[i] );
    }
    return difference == 0;
}

bool StringIContains( std::string const& text, std::string const& part ) {
    if ( part.empty() || text.empty() ) {
        return false;
    }
    std::locale const locale;
    auto const& ctype = std::use_facet<std::ctype<char>>( locale );
    return std::search( text.begin(), text.end(), part.begin(), part.end(), [&]( char x, char y ) {
               return ctype.toupper( x ) == ctype.toupper( y );
           } ) != text.end();
}

void ToLowerASCII( std::string& text ) {
    std::transform( text.begin(), text.end(), text.begin(), FoldASCII );
}

std::string ToLowerASCIICopy( std::string const& text ) {
    std::string copy = text;
    ToLowerASCII( copy );
    return copy;
}

bool IsNumericASCII( std::string const& text ) {
    return !text.empty() &&
           std::all_of( text.begin(), text.end(), []( char c ) { return c >= '0' && c <= '9'; } );
}

bool MatchesRegex( std::string const& text, std::string const& pattern, bool ignoreCase ) {
    return boost::regex_match( text, Compile( pattern, ignoreCase ) );
}

// The last match is replaced like any other, also when it ends the text.
std::string ReplaceRegEx( std::string const& text,
                          std::string const& pattern,
                          std::string const& replacement,
                          bool ignoreCase ) {
    boost::regex const expression = Compile( pattern, ignoreCase );
    if ( text.empty() ) {
        return text;
    }
    std::string result;
    auto piece = text.begin();
    for ( boost::sregex_iterator match( text.begin(), text.end(), expression ), end; match != end;
          ++match ) {
        result.append( piece, ( *match )[0].first );
        result += replacement;
        piece = ( *match )[0].second;
    }
    result.append( piece, text.end() );
    return result;
}

std::string ReplaceEcho( std::string const& script ) {
    return ReplaceRegEx( script, "wscript\\.echo", "OutputSensorResult", true );
}

bool RemoveEscapeSlashes( std::string const& in, std::string& out ) {
    std::size_t slash = in.find( '\\' );
    out = in.substr( 0, slash );
    while ( slash != std::string::npos ) {
        if ( slash + 1 == in.size() || !IsRegExCharacter( in[slash + 1] ) ) {
            return false;
        }
        out += in[slash + 1];
        std::size_t const next = in.find( '\\', slash + 2 );
        out.append( in, slash + 2,
                    next == std::string::npos ? std::string::npos : next - slash - 2 );
        slash = next;
    }
    return true;
}

bool IsRegExContains( std::string const& expression ) {
    return expression.size() > 4 && StartsWith( expression, ".*" ) &&
           EndsWith( expression, ".*" ) &&
           IsEscapedLiteral( expression.substr( 2, expression.size() - 4 ) );
}

bool IsRegExStartsWith( std::string const& expression ) {
    if ( expression == "^" ) {
        return true;
    }
    if ( !StartsWith( expression, "^" ) ) {
        return false;
    }
    std::size_t const end = expression.rfind( ".*" );
    return end != std::string::npos && end >= 1 && end + 2 == expression.size() &&
           IsEscapedLiteral( expression.substr( 1, end - 1 ) );
}

bool IsRegExEndsWith( std::string const& expression ) {
    return expression.size() >= 3 && StartsWith( expression, ".*" ) &&
           EndsWith( expression, "$" ) &&
           IsEscapedLiteral( expression.substr( 2, expression.size() - 3 ) );
}

std::string EscapeCSVValue( std::string const& value ) {
    std::string escaped = value;
    ReplaceEntity( escaped, "\"", "\"\"" );
    return "\"" + escaped + "\"";
}

std::string LDAPEscape( std::string const& value ) {
    std::size_t const first = std::min( value.find_first_not_of( ' ' ), value.size() );
    std::size_t const last = value.find_last_not_of( ' ' );
    if ( last == std::string::npos ) {
        return value;
    }
    std::string escaped = value.substr( 0, first );
    for ( std::size_t i = first; i <= last; ++i ) {
        if ( std::strchr( ",\\#+<>;\"= ", value[i] ) != nullptr ) {
            escaped += '\\';
        }
        escaped += value[i];
    }
    escaped.append( value, last + 1 );
    return escaped;
}

void StripComment( std::string& line ) {
    line.erase( std::min( line.find( '#' ), line.size() ) );
    line.erase( std::min( line.find( ';' ), line.size() ) );
    if ( !line.empty() && line.back() == '\r' ) {
        line.pop_back();
    }
    std::locale const locale;
    while ( !line.empty() && std::isspace( line.back(), locale ) ) {
        line.pop_back();
    }
}

std::vector<std::string> MySplit( std::string const& text, std::string const& delimiters ) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while ( start < text.size() ) {
        std::size_t const end = text.find_first_of( delimiters, start );
        pieces.push_back( text.substr( start, end - start ) );
        if ( end == std::string::npos ) {
            break;
        }
        start = text.find_first_not_of( delimiters, end );
    }
    return pieces;
}

void MySplit( std::vector<unsigned>& out, std::string const& text, char delimiter ) {
    SplitNumbers( out, text, delimiter );
}

void MySplit( std::vector<int>& out, std::string const& text, char delimiter ) {
    SplitNumbers( out, text, delimiter );
}

std::string TrimAllLines( std::string const& text ) {
    std::string result;
    bool first = true;
    for ( std::string const& line : MySplit( text, "\n" ) ) {
        if ( !first ) {
            result += '\n';
        }
        result += TrimWhiteSpace( line );
        first = false;
    }
    return result;
}

std::string MakeHexString( unsigned long value ) {
    std::string digits;
    do {
        digits += LOWER_HEX_DIGITS[value & 15];
        value >>= 4;
    } while ( value != 0 );
    return std::string( digits.rbegin(), digits.rend() );
}

std::string MakeFileSizeString( long double bytes ) {
    static char const* const UNITS[] = { "bytes", "KB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB" };
    constexpr int LAST_UNIT = 8;
    if ( bytes == 0 ) {
        return "0 bytes";
    }
    // ln 1024 as a literal, so that exact powers of 1024 land on their unit.
    double const exponent =
        std::floor( std::log( static_cast<double>( bytes ) ) / 6.931471805599453 );
    // Below 1, negative and NaN sizes in bytes; the unit table ends at YB.
    int const unit =
        exponent >= 0 ? static_cast<int>( std::min<double>( exponent, LAST_UNIT ) ) : 0;
    std::ostringstream text;
    text.imbue( std::locale::classic() );
    text << std::fixed << std::setprecision( 2 ) << bytes / std::pow( 1024.0L, unit ) << ' '
         << UNITS[unit];
    return text.str();
}

std::string BytesToString( std::vector<unsigned char> const& bytes ) {
    return std::string( bytes.begin(), bytes.end() );
}

Subnet GetSubnet( std::string& text ) {
    Subnet subnet{ 0, 0 };
    if ( text.empty() ) {
        return subnet;
    }
    subnet.mask = 0xFFFFFFFFu;
    std::size_t const slash = text.find( '/' );
    if ( slash != std::string::npos ) {
        std::string const prefix = text.substr( slash + 1 );
        if ( !prefix.empty() ) {
            unsigned const bits = boost::lexical_cast<unsigned>( prefix );
            subnet.mask = bits == 0 ? 0 : bits >= 32 ? 0xFFFFFFFFu : 0xFFFFFFFFu << ( 32 - bits );
        }
        text.erase( slash );
    }
    std::size_t start = 0;
    for ( int octet = 0; octet < 4; ++octet ) {
        // The fourth piece is all the rest, dots included.
        std::size_t const dot = octet < 3 ? text.find( '.', start ) : std::string::npos;
        std::string const piece =
            text.substr( start, dot == std::string::npos ? dot : dot - start );
        if ( !piece.empty() ) {
            subnet.address |= ( boost::lexical_cast<unsigned>( piece ) & 0xFFu ) << ( 8 * octet );
        }
        if ( dot == std::string::npos ) {
            break;
        }
        start = dot + 1;
    }
    return subnet;
}

bool IsErrorDLID( std::string const& identifier ) {
    return StartsWith( identifier, "ERROR:" ) || StartsWith( identifier, "Error:" );
}

void SetTheDelimiterMap( std::string const& list ) {
    std::vector<std::string>& table = TheDelimiterTable();
    table.clear();
    for ( std::size_t open = list.find( '<' );
          open != std::string::npos && open + 1 < list.size(); ) {
        std::size_t const close = list.find( '>', open + 1 );
        if ( close == std::string::npos || close == open + 1 ) {
            return;
        }
        std::string entry = list.substr( open + 1, close - open - 1 );
        RemoveHTMLEscapes( entry );
        table.push_back( entry );
        open = list.find( '<', close + 1 );
    }
}

std::string WrapScript( std::string const& script, std::string const& platform ) {
    std::string wrapped = SCRIPT_BEGIN_PLATFORM + platform + "\n" + script;
    if ( script.empty() || script.back() != '\n' ) {
        wrapped += '\n';
    }
    return wrapped + SCRIPT_END_PLATFORM + platform + "\n";
}

std::string WrapScript( std::string const& script,
                        std::string const& type,
                        std::string const& platform ) {
    return WrapScript( GetExecCommandFromType( type ) + script, platform );
}

std::vector<PlatformAndQueryAndType> ExtractAllQueries( std::string const& script ) {
    std::vector<PlatformAndQueryAndType> queries;
    std::size_t marker = script.find( SCRIPT_BEGIN_PLATFORM );
    while ( marker != std::string::npos ) {
        std::size_t const nameStart = marker + std::strlen( SCRIPT_BEGIN_PLATFORM );
        std::size_t const lineEnd = script.find_first_of( "\r\n", nameStart );
        std::string const platform = TrimWhiteSpace( script.substr(
            nameStart, lineEnd == std::string::npos ? lineEnd : lineEnd - nameStart ) );
        if ( !platform.empty() ) {
            std::string const query = ExtractQuery( script, platform );
            if ( !query.empty() ) {
                std::string const type =
                    GetTypeFromScript( query, platform == "Windows" ? "VBScript" : "UnixShell" );
                queries.push_back( { platform, query, type } );
            }
        }
        std::size_t const next =
            lineEnd == std::string::npos ? lineEnd : script.find_first_not_of( "\r\n", lineEnd );
        marker = next == std::string::npos ? next : script.find( SCRIPT_BEGIN_PLATFORM, next );
    }
    return queries;
}

PercentEncodedString PercentEncodedString::MakePercentEncodedString( std::string const& plain ) {
    return PercentEncodedString( PercentEncodeString( plain, true ) );
}

std::string PercentEncodedString::DecodeString() const {
    return PercentDecodeString( m_encoded, true );
}

HTMLEscapedString HTMLEscapedString::Escape( std::string const& text ) {
    return HTMLEscapedString( HTMLEscapeString( text ) );
}

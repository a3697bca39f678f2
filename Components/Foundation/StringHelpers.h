// StringHelpers.h - everyday text chores: case and constant-time comparisons, regular-expression
// tests, CSV and LDAP escapes, comment stripping, splitting, size and subnet texts, the delimiter
// table, sensor script wrapping, and strings kept in encoded form.

#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Foundation/Range.h"

// One process-wide empty string each, for getters that return by reference and have nothing.
std::string const& EmptyString();
std::wstring const& EmptyWString();

// Same length and equal bytes once A-Z are folded onto a-z; no other byte is folded.
bool EqualIgnoringCase( std::string const& a, std::string const& b );
bool EqualIgnoringCase( std::string const& a, Range<unsigned char const*> b );

// For secrets and session tokens: unequal lengths answer at once, otherwise every byte is looked
// at, so the time does not tell where the texts differ.
bool ConstantTimeCompare( std::string const& a, std::string const& b );

// Whether part occurs in text, both upper-cased by the global locale; an empty part or text never
// does.
bool StringIContains( std::string const& text, std::string const& part );

// Folds A-Z onto a-z, every other byte unchanged.
void ToLowerASCII( std::string& text );
std::string ToLowerASCIICopy( std::string const& text );

// Not empty and nothing but the digits 0-9.
bool IsNumericASCII( std::string const& text );

// Patterns are compiled by boost.regex with its default (Perl) syntax, case-insensitively when
// ignoreCase is set; an invalid pattern throws boost::regex_error.

// Whether the pattern matches the whole text.
bool MatchesRegex( std::string const& text, std::string const& pattern, bool ignoreCase );

// Every match, left to right, replaced by the replacement taken literally (no back-references).
// After an empty match the next match may not be empty at the same place. An empty text gives
// an empty result.
std::string ReplaceRegEx( std::string const& text,
                          std::string const& pattern,
                          std::string const& replacement,
                          bool ignoreCase );

// Every "wscript.echo" of a script, in any case, becomes "OutputSensorResult".
std::string ReplaceEcho( std::string const& script );

// Unescapes a literal in which every regular-expression metacharacter (IsRegExCharacter) carries
// one backslash. False, with out holding what was unescaped so far, at a backslash that ends the
// text or precedes an ordinary character.
bool RemoveEscapeSlashes( std::string const& in, std::string& out );

// Whether the expression only says "contains", "starts with" or "ends with" a literal:
// ".*<literal>.*" with a literal of at least one character, "^<literal>.*" or a lone "^", and
// ".*<literal>$". The literal must be escaped exactly as EscapeRegExCharacters escapes; callers
// that get true take it out with RemoveEscapeSlashes.
bool IsRegExContains( std::string const& expression );
bool IsRegExStartsWith( std::string const& expression );
bool IsRegExEndsWith( std::string const& expression );

// Always quoted, inner double quotes doubled.
std::string EscapeCSVValue( std::string const& value );

// A value for an LDAP distinguished name: the spaces leading and trailing the value stay as they
// are; in between, comma, backslash, "#", "+", "<", ">", ";", double quote, "=" and space get a
// backslash.
std::string LDAPEscape( std::string const& value );

// A configuration line without its comment: cut before the first "#", then before the first ";",
// then one final CR and all trailing white space dropped.
void StripComment( std::string& line );

// The pieces between runs of delimiter characters. A run separates once, a trailing run adds no
// piece, a leading one gives an empty first piece; an empty text gives no pieces, an empty
// delimiter set the whole text.
std::vector<std::string> MySplit( std::string const& text, std::string const& delimiters );

// Appends the numbers of the pieces between single delimiters. Pieces that are not numbers in
// the type's range, and zeros, are skipped; a "-" before an unsigned number wraps. Never throws.
void MySplit( std::vector<unsigned>& out, std::string const& text, char delimiter );
void MySplit( std::vector<int>& out, std::string const& text, char delimiter );

// Each line trimmed (TrimWhiteSpace), joined by LF; empty lines between others vanish and no
// final LF is added.
std::string TrimAllLines( std::string const& text );

// Lower-case hexadecimal, no prefix or padding ("ff").
std::string MakeHexString( unsigned long value );

// "0 bytes", "1023.00 bytes", "1.50 KB", ... "YB" with two decimals, 1024 to a unit. Sizes
// below 1 (and NaN) are shown in bytes, sizes of 1024 YB and more in YB.
std::string MakeFileSizeString( long double bytes );

std::string BytesToString( std::vector<unsigned char> const& bytes );

// An IPv4 subnet of a throttle or subnet file line. The address has the first octet in its lowest
// byte (its bytes in memory are the dotted octets); the mask is a number with the prefix in its
// highest bits (/8 is 0xFF000000).
struct Subnet {
    std::uint32_t address;
    std::uint32_t mask;
};

// Reads "a.b.c.d/n"; the text loses everything from its first "/". Without "/" (or with nothing
// after it) the mask is all ones, n of 32 or more too. Missing or empty octets are 0, each octet
// keeps the low eight bits of its number. A piece that is not a number throws
// boost::bad_lexical_cast. An empty text gives address 0 and mask 0.
Subnet GetSubnet( std::string& text );

// Whether a download identifier carries an error instead ("ERROR:" or "Error:" first).
bool IsErrorDLID( std::string const& identifier );

// Refills the process-wide delimiter table (TheDelimiterTable) from "<d0><d1>...", each entry
// HTML-unescaped, until the list ends, a "<" has no ">" or an entry is empty. Call before any
// thread reads the table.
void SetTheDelimiterMap( std::string const& list );

// The script as one platform section between begin and end markers, with a LF before the end
// marker unless the script ends with one.
std::string WrapScript( std::string const& script, std::string const& platform );

// As above with the exec command line of the type first.
std::string WrapScript( std::string const& script,
                        std::string const& type,
                        std::string const& platform );

// One query of a multi-platform sensor script.
struct PlatformAndQueryAndType {
    std::string platform;
    // All sections of the platform, joined.
    std::string query;
    // "VBScript", "UnixShell", ...
    std::string type;
};

// One entry per begin marker with a platform name whose sections are not empty; a platform of
// several sections yields one entry per section, each with the same joined query. Empty when the
// script has no usable section.
std::vector<PlatformAndQueryAndType> ExtractAllQueries( std::string const& script );

// A text kept percent-encoded, as parameter maps hold their values: made by encoding a plain
// text (everything but ASCII letters and digits encoded) or taken as already encoded, unchecked,
// from a URL or a form body; the owner decodes it when needed.
class PercentEncodedString {
public:
    explicit PercentEncodedString( std::string encoded ) : m_encoded( std::move( encoded ) ) {}

    static PercentEncodedString MakePercentEncodedString( std::string const& plain );

    std::string DecodeString() const;

    std::string const& EncodedString() const { return m_encoded; }

    friend bool operator==( PercentEncodedString const&, PercentEncodedString const& ) = default;

private:
    std::string m_encoded;
};

// A text kept HTML-escaped (HTMLEscapeString).
class HTMLEscapedString {
public:
    static HTMLEscapedString Escape( std::string const& text );

    std::string const& EscapedString() const { return m_escaped; }

    friend bool operator==( HTMLEscapedString const&, HTMLEscapedString const& ) = default;

private:
    explicit HTMLEscapedString( std::string escaped ) : m_escaped( std::move( escaped ) ) {}

    std::string m_escaped;
};

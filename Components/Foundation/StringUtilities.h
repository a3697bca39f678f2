// StringUtilities.h - whole-file writes and reads, file sections and the rest of a stream; small
// exact string chores: hex text, trimming, line endings, substring removal and insertion, HTML,
// Canonical XML and regular-expression escapes, delimiter remapping.

#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "Foundation/HTMLEscape.h"
#include "Foundation/Range.h"

// Declared, not included: the path header costs every includer a second, and the overloads
// below only take paths by reference. Callers that build paths include it themselves.
namespace boost::filesystem {
class path;
}  // namespace boost::filesystem

// Writes the bytes as the whole content of the file, created if missing, and ends it (synced
// and closed). Failures of the file sink propagate.
void StringToFile( Range<std::uint8_t const*> bytes, std::string const& path );

// As above, first creating a missing parent folder (and its parents).
void StringToFile( Range<std::uint8_t const*> bytes, boost::filesystem::path const& path );
void StringToFile( std::string const& text, boost::filesystem::path const& path );

// Appends the bytes to the file, created if missing, and ends it. No folder is created.
void AppendStringToFile( Range<std::uint8_t const*> bytes, std::string const& path );
void AppendStringToFile( Range<std::uint8_t const*> bytes, boost::filesystem::path const& path );
void AppendStringToFile( std::string const& text, boost::filesystem::path const& path );

// The whole content of the file. A missing file throws the file source's ErrnoException.
std::string FileToString( std::string const& path );
std::string FileToString( boost::filesystem::path const& path );

// At most length bytes of the file from offset; a negative offset counts from the end. The
// offset is clamped to the file, so a start at or past the end gives "".
std::string FileSectionToString( std::string const& path, long offset, unsigned long length );

// The rest of the stream from its current position; an empty rest gives "". Sets the stream's
// exception mask to badbit | failbit, which stays set, so a stream that cannot seek or reads
// short throws std::ios_base::failure. A rest longer than 4 GiB - 1 throws
// ConversionLostHugePositive<unsigned int, long>.
std::string StreamToString( std::istream& stream );

// A string holding exactly those bytes.
std::string BytesToString( Range<std::uint8_t const*> bytes );

// Two upper-case digits per byte, high nibble first, no separators.
std::string MakeHexString( Range<std::uint8_t const*> bytes );

// Decodes text.size() / 2 digit pairs into the aft part of out and returns it advanced past
// them; an odd last character is ignored. Digits of either case are read; any other character
// counts as 0. Throws OutputRangeTooSmall, having written nothing, when the pairs do not fit.
SplitRange<std::uint8_t*> ReadHexString( std::string const& text, SplitRange<std::uint8_t*> out );

// A copy without leading and trailing space, TAB, CR and LF.
std::string TrimWhiteSpace( std::string const& text );

// A copy with every CR LF replaced by LF; a lone CR stays.
std::string Dos2UnixLineEndings( std::string const& text );

// A copy with every CR LF, then every remaining CR, replaced by LF.
std::string ReplaceCRLFWithLF( std::string const& text );

// A copy with every "/" replaced by a backslash.
std::string ReplaceSlashes( std::string const& text );

// Erases the pattern until none is left, searching from the start each time, so occurrences
// that an erase brings together go too ("aabb" without "ab" is empty). The pattern must not be
// empty.
void RemoveFromString( std::string& text, std::string const& pattern );

// Inserts insertion after every interval characters, the first at offset, never at the very
// end: the text is cut into lines of interval characters. A zero interval is a failed check.
void InterpolateIntoString( std::string& text,
                            std::string const& insertion,
                            unsigned long interval,
                            unsigned long offset );

// InterpolateIntoString with the first insertion after the first interval characters.
void InterpolateIntoStringWithIntervalOffset( std::string& text,
                                              std::string const& insertion,
                                              unsigned long interval );

// Undoes exactly the five escapes of AddHTMLEscapes, "&amp;" last so that "&amp;lt;" becomes
// "&lt;"; every other entity stays as it is.
void RemoveHTMLEscapes( std::string& text );

// A copy unescaped as by RemoveHTMLEscapes.
std::string UnEscapeHTMLString( std::string const& text );

// Whether the text holds any of "&", "<", ">", double quote and "'".
bool NeedsHTMLEscapes( std::string const& text );

// Appends text to out with the character references of Canonical XML element text: "&", "<",
// ">" and CR escaped.
void AppendXMLElementEscapedString( std::string const& text, std::string& out );

// Appends text to out with the character references of Canonical XML attribute values: "&",
// "<", double quote, TAB, LF and CR escaped.
void AppendXMLAttributeEscapedString( std::string const& text, std::string& out );

// False for control bytes other than TAB, LF and CR, and for DEL; bytes from 0x80 pass, so
// UTF-8 sequences do.
bool IsValidXMLCharacter( unsigned char c );

// Whether every byte passes IsValidXMLCharacter.
bool IsValidXMLString( std::string const& text );

// True for the twenty metacharacters ! $ ( ) * + - . : < = > ? [ \ ] ^ { | }.
bool IsRegExCharacter( char c );

// A copy with a backslash before every character of IsRegExCharacter.
std::string EscapeRegExCharacters( std::string const& text );

// The process-wide delimiter table, empty at start-up. It is filled once, before filters run,
// and read without a lock.
std::vector<std::string>& TheDelimiterTable();

// A copy of the table's entry at index, or "," when there is none.
std::string RemapDelimiter( unsigned char index );

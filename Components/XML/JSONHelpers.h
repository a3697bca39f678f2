// JSONHelpers.h - member lookups and typed reads on parsed JSON, and flat maps of texts as JSON.

#pragma once

#include <map>
#include <string>

#include "Foundation/Exceptions.h"

namespace Json {
class Value;
}  // namespace Json

// A member lookup found no member of the asked name.
class JSONMemberNotFound : public BasicException {};

// Lookups by member name. On an array they look into its elements in index order. Names are
// compared byte for byte, or with ASCII letters folded by the IgnoreCase forms, which take the
// first match in the library's order of names (ascending by bytes, so capitals first). A value
// (or array element) that is neither an object nor null raises the library's logic error.
namespace JSON {

bool HasMember( Json::Value const& value, char const* name );

Json::Value const& GetMember( Json::Value const& value, char const* name );
Json::Value& GetMember( Json::Value& value, char const* name );

// The number of members whose names match, summed over an array's elements; 0 means absent.
unsigned HasMemberIgnoreCase( Json::Value const& value, char const* name );

Json::Value const& GetMemberIgnoreCase( Json::Value const& value, char const* name );
Json::Value& GetMemberIgnoreCase( Json::Value& value, char const* name );

}  // namespace JSON

// Typed reads of a member found by JSON::HasMember, with a default when it is absent. A member
// of the wrong kind raises the library's logic error: text read from an object or array, the
// number read from a negative number or text, the boolean read from text.
std::string JSONGetString( Json::Value const& value,
                           char const* name,
                           std::string const& fallback = std::string() );
// The member read as an unsigned 32-bit number.
int JSONGetData( Json::Value const& value, char const* name, int fallback );
bool JSONGetData( Json::Value const& value, char const* name, bool fallback );

// The member's text into out when present; otherwise out is left as it is, or receives fallback.
void JSONLoad( Json::Value const& value, char const* name, std::string& out );
void JSONLoad( Json::Value const& value,
               char const* name,
               std::string& out,
               std::string const& fallback );

// The compact text (one line and a newline) of an object with one text member per entry.
std::string GetJSONFromStringMap( std::map<std::string, std::string> const& map );

// The members of the JSON object in text, each as text (numbers in the library's form, booleans
// "true" and "false", null empty). Never fails: text that is empty or malformed, nested too
// deeply, not an object, or with a member holding an object or array gives the empty map.
std::map<std::string, std::string> GetStringMapFromJSON( std::string const& text );

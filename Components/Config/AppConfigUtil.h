// AppConfigUtil.h - rules of dotted setting keys and readers of lists and maps stored as subtrees.

#pragma once

#include <map>
#include <string>
#include <vector>

#include "Config/AppConfig.h"
#include "Foundation/Exceptions.h"

namespace AppConfigUtil {

class InvalidParentKey : public DetailedException {
public:
    explicit InvalidParentKey( std::string const& detail )
        : DetailedException( "InvalidParentKey:  " + detail ) {}
};

using ValueMap = std::map<std::string, AppConfigValue>;

std::string Join( std::string const& parent, std::string const& child );
std::string GetRootKey( std::string const& key );
std::string GetLeafKey( std::string const& key );
std::string GetFirstChildKey( std::string const& key, std::string const& parent );

// Whether key lies below parent (begins with parent followed by "."), byte for byte.
bool IsDescendantKey( std::string const& key, std::string const& parent );
// Whether key is parent itself or lies below it.
bool IsKeyOrDescendant( std::string const& key, std::string const& parent );

std::vector<AppConfigValue> LoadAsVector( AppConfig const& config, std::string const& parent );
ValueMap LoadAsMap( AppConfig const& config, std::string const& parent );
std::vector<ValueMap> LoadAsVectorOfMaps( AppConfig const& config, std::string const& parent );
std::map<std::string, ValueMap> LoadAsMapOfMaps( AppConfig const& config,
                                                 std::string const& parent );

// A setting typed in by hand as a number: an optional "+" or "-" and one or more decimal digits,
// nothing else, magnitude at most 4294967295; "-n" reads as 2^32 - n.
Potential<unsigned int> ParseDecimalNumber( std::string const& text );

Potential<std::string> ExtractString( ValueMap const& map, std::string const& name );
Potential<unsigned int> ExtractNumeric( ValueMap const& map, std::string const& name );
Potential<ProtectedString> ExtractProtectedString( ValueMap const& map, std::string const& name );

}  // namespace AppConfigUtil

// AppConfigUtil.cpp - dotted key rules and subtree readers.

#include "Config/AppConfigUtil.h"

#include <cstdint>

namespace AppConfigUtil {

std::string Join( std::string const& parent, std::string const& child ) {
    return parent.empty() ? child : parent + "." + child;
}

std::string GetRootKey( std::string const& key ) {
    return key.substr( 0, key.find( '.' ) );
}

std::string GetLeafKey( std::string const& key ) {
    std::string::size_type dot = key.rfind( '.' );
    return dot == std::string::npos ? key : key.substr( dot + 1 );
}

bool IsDescendantKey( std::string const& key, std::string const& parent ) {
    return key.size() > parent.size() && key[parent.size()] == '.' &&
           key.compare( 0, parent.size(), parent ) == 0;
}

bool IsKeyOrDescendant( std::string const& key, std::string const& parent ) {
    return key == parent || IsDescendantKey( key, parent );
}

std::string GetFirstChildKey( std::string const& key, std::string const& parent ) {
    if ( !IsDescendantKey( key, parent ) ) {
        throw InvalidParentKey( "Provided key '" + key + "' is not a child of parent '" + parent +
                                "'" );
    }
    std::string::size_type dot = key.find( '.', parent.size() + 1 );
    return dot == std::string::npos ? key : key.substr( 0, dot );
}

std::vector<AppConfigValue> LoadAsVector( AppConfig const& config, std::string const& parent ) {
    std::vector<AppConfigValue> values;
    for ( std::string const& child : config.GetChildKeys( parent ) ) {
        Potential<AppConfigValue> value = config.GetValue( child );
        if ( value.Exists() ) {
            values.push_back( value.Get() );
        }
    }
    return values;
}

ValueMap LoadAsMap( AppConfig const& config, std::string const& parent ) {
    ValueMap map;
    for ( std::string const& child : config.GetChildKeys( parent ) ) {
        Potential<AppConfigValue> value = config.GetValue( child );
        if ( value.Exists() ) {
            map[GetLeafKey( child )] = value.Get();
        }
    }
    return map;
}

std::vector<ValueMap> LoadAsVectorOfMaps( AppConfig const& config, std::string const& parent ) {
    std::vector<ValueMap> maps;
    for ( std::string const& child : config.GetChildKeys( parent ) ) {
        maps.push_back( LoadAsMap( config, child ) );
    }
    return maps;
}

std::map<std::string, ValueMap> LoadAsMapOfMaps( AppConfig const& config,
                                                 std::string const& parent ) {
    std::map<std::string, ValueMap> maps;
    for ( std::string const& child : config.GetChildKeys( parent ) ) {
        maps[GetLeafKey( child )] = LoadAsMap( config, child );
    }
    return maps;
}

Potential<std::string> ExtractString( ValueMap const& map, std::string const& name ) {
    auto found = map.find( name );
    if ( found != map.end() && found->second.IsString() ) {
        return found->second.GetString();
    }
    return {};
}

Potential<unsigned int> ExtractNumeric( ValueMap const& map, std::string const& name ) {
    auto found = map.find( name );
    if ( found != map.end() && found->second.IsNumeric() ) {
        return found->second.GetNumeric();
    }
    return {};
}

Potential<ProtectedString> ExtractProtectedString( ValueMap const& map, std::string const& name ) {
    auto found = map.find( name );
    if ( found != map.end() && found->second.IsProtectedString() ) {
        return found->second.GetProtectedString();
    }
    return {};
}

Potential<unsigned int> ParseDecimalNumber( std::string const& text ) {
    std::size_t position = 0;
    bool negative = false;
    if ( !text.empty() && ( text[0] == '+' || text[0] == '-' ) ) {
        negative = text[0] == '-';
        position = 1;
    }
    if ( position == text.size() ) {
        return {};
    }
    std::uint64_t magnitude = 0;
    for ( ; position < text.size(); ++position ) {
        char const c = text[position];
        if ( c < '0' || c > '9' ) {
            return {};
        }
        magnitude = magnitude * 10 + static_cast<std::uint64_t>( c - '0' );
        if ( magnitude > 0xFFFFFFFFu ) {
            return {};
        }
    }
    // Modulo 2^32, so "-0" reads as 0.
    unsigned int const number = static_cast<unsigned int>( magnitude );
    return negative ? 0u - number : number;
}

}  // namespace AppConfigUtil

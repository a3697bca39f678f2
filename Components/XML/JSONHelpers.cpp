// JSONHelpers.cpp - member lookups and typed reads on parsed JSON, and flat maps of texts as JSON.

#include "XML/JSONHelpers.h"

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <cstring>
#include <utility>

#include "Foundation/StringHelpers.h"

namespace {

Json::Value const* FindMember( Json::Value const& value, char const* name ) {
    char const* const end = name + std::strlen( name );
    if ( value.isArray() ) {
        for ( Json::Value const& element : value ) {
            if ( Json::Value const* found = element.find( name, end ) ) {
                return found;
            }
        }
        return nullptr;
    }
    return value.find( name, end );
}

Json::Value const* FindMemberIgnoreCase( Json::Value const& object, std::string const& name ) {
    for ( std::string const& member : object.getMemberNames() ) {
        if ( EqualIgnoringCase( member, name ) ) {
            return object.find( member.data(), member.data() + member.size() );
        }
    }
    return nullptr;
}

Json::Value const& Found( Json::Value const* member ) {
    if ( member == nullptr ) {
        throw JSONMemberNotFound();
    }
    return *member;
}

}  // namespace

namespace JSON {

bool HasMember( Json::Value const& value, char const* name ) {
    return FindMember( value, name ) != nullptr;
}

Json::Value const& GetMember( Json::Value const& value, char const* name ) {
    return Found( FindMember( value, name ) );
}

Json::Value& GetMember( Json::Value& value, char const* name ) {
    // The member lies inside value, which the caller may change.
    return const_cast<Json::Value&>( GetMember( std::as_const( value ), name ) );
}

unsigned HasMemberIgnoreCase( Json::Value const& value, char const* name ) {
    auto const countIn = [name = std::string( name )]( Json::Value const& object ) {
        unsigned count = 0;
        for ( std::string const& member : object.getMemberNames() ) {
            count += EqualIgnoringCase( member, name ) ? 1 : 0;
        }
        return count;
    };
    if ( !value.isArray() ) {
        return countIn( value );
    }
    unsigned count = 0;
    for ( Json::Value const& element : value ) {
        count += countIn( element );
    }
    return count;
}

Json::Value const& GetMemberIgnoreCase( Json::Value const& value, char const* name ) {
    std::string const wanted( name );
    if ( !value.isArray() ) {
        return Found( FindMemberIgnoreCase( value, wanted ) );
    }
    for ( Json::Value const& element : value ) {
        if ( Json::Value const* found = FindMemberIgnoreCase( element, wanted ) ) {
            return *found;
        }
    }
    throw JSONMemberNotFound();
}

Json::Value& GetMemberIgnoreCase( Json::Value& value, char const* name ) {
    return const_cast<Json::Value&>( GetMemberIgnoreCase( std::as_const( value ), name ) );
}

}  // namespace JSON

std::string JSONGetString( Json::Value const& value,
                           char const* name,
                           std::string const& fallback ) {
    Json::Value const* member = FindMember( value, name );
    return member != nullptr ? member->asString() : fallback;
}

int JSONGetData( Json::Value const& value, char const* name, int fallback ) {
    Json::Value const* member = FindMember( value, name );
    return member != nullptr ? static_cast<int>( member->asUInt() ) : fallback;
}

bool JSONGetData( Json::Value const& value, char const* name, bool fallback ) {
    Json::Value const* member = FindMember( value, name );
    return member != nullptr ? member->asBool() : fallback;
}

void JSONLoad( Json::Value const& value, char const* name, std::string& out ) {
    if ( Json::Value const* member = FindMember( value, name ) ) {
        out = member->asString();
    }
}

void JSONLoad( Json::Value const& value,
               char const* name,
               std::string& out,
               std::string const& fallback ) {
    Json::Value const* member = FindMember( value, name );
    out = member != nullptr ? member->asString() : fallback;
}

std::string GetJSONFromStringMap( std::map<std::string, std::string> const& map ) {
    Json::Value object( Json::objectValue );
    for ( auto const& [name, text] : map ) {
        object[name] = Json::Value( text );
    }
    Json::FastWriter writer;
    return writer.write( object );
}

std::map<std::string, std::string> GetStringMapFromJSON( std::string const& text ) {
    // The text comes from outside: whatever the library raises on it (a nesting limit, a
    // conversion of a nested value, a top value that is not an object) means no map.
    try {
        std::map<std::string, std::string> map;
        if ( text.empty() ) {
            return map;
        }
        Json::Value parsed;
        Json::Reader reader;
        if ( !reader.parse( text, parsed, true ) || !parsed.isObject() ) {
            return map;
        }
        for ( auto it = parsed.begin(); it != parsed.end(); ++it ) {
            map[it.name()] = it->asString();
        }
        return map;
    } catch ( ... ) {
        return {};
    }
}

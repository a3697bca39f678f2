// MockAppConfig.cpp - the in-memory settings store.

#include "Config/MockAppConfig.h"

#include <vector>

#include "Config/AppConfigUtil.h"

template <typename F>
void MockAppConfig::ForEachKey( F const& f ) const {
    for ( auto const& entry : m_strings ) {
        f( entry.first );
    }
    for ( auto const& entry : m_protectedStrings ) {
        f( entry.first );
    }
    for ( auto const& entry : m_numbers ) {
        f( entry.first );
    }
}

Potential<AppConfigValue> MockAppConfig::GetValue( std::string const& key ) const {
    if ( auto found = m_strings.find( key ); found != m_strings.end() ) {
        return AppConfigValue( found->second );
    }
    if ( auto found = m_protectedStrings.find( key ); found != m_protectedStrings.end() ) {
        return AppConfigValue( found->second );
    }
    if ( auto found = m_numbers.find( key ); found != m_numbers.end() ) {
        return AppConfigValue( found->second );
    }
    return {};
}

void MockAppConfig::Remove( std::string const& key ) {
    std::vector<std::string> doomed;
    ForEachKey( [&]( std::string const& stored ) {
        if ( AppConfigUtil::IsKeyOrDescendant( stored, key ) ) {
            doomed.push_back( stored );
        }
    } );
    for ( std::string const& stored : doomed ) {
        m_strings.erase( stored );
        m_protectedStrings.erase( stored );
        m_numbers.erase( stored );
    }
}

std::set<std::string> MockAppConfig::GetChildKeys( std::string const& parent ) const {
    std::set<std::string> children;
    ForEachKey( [&]( std::string const& stored ) {
        if ( AppConfigUtil::IsDescendantKey( stored, parent ) ) {
            children.insert( AppConfigUtil::GetFirstChildKey( stored, parent ) );
        }
    } );
    return children;
}

std::set<std::string> MockAppConfig::GetRootKeys() const {
    std::set<std::string> roots;
    ForEachKey(
        [&]( std::string const& stored ) { roots.insert( AppConfigUtil::GetRootKey( stored ) ); } );
    return roots;
}

void MockAppConfig::InternalSetString( std::string const& key, std::string const& value ) {
    m_strings[key] = value;
    m_numbers.erase( key );
    m_protectedStrings.erase( key );
}

void MockAppConfig::InternalSetProtectedString( std::string const& key,
                                                ProtectedString const& value ) {
    m_protectedStrings.insert_or_assign( key, value );
    m_strings.erase( key );
    m_numbers.erase( key );
}

void MockAppConfig::InternalSetNumeric( std::string const& key, unsigned int value ) {
    m_numbers[key] = value;
    m_strings.erase( key );
    m_protectedStrings.erase( key );
}

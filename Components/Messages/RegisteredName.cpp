// RegisteredName.cpp - the name registry and the hash of names registered without a number.

#include "Messages/RegisteredName.h"

#include "Foundation/Assertions.h"

unsigned HashOfRegisteredName( char const* text ) {
    unsigned h = 0x811C9DC5u;
    for ( auto const* p = reinterpret_cast<unsigned char const*>( text ); *p != 0; ++p ) {
        h ^= *p;
        h *= 0x01000193u;
    }
    return h;
}

unsigned NameRegistry::Add( RegisteredNameBase const* registered,
                            char const* name,
                            unsigned number ) {
    auto numberPosition = numberMap.lower_bound( number );
    auto namePosition = nameMap.lower_bound( name );
    KORVEL_ASSERT( numberPosition == numberMap.end() || numberPosition->first != number );
    KORVEL_ASSERT( namePosition == nameMap.end() || namePosition->first != name );
    nameMap.emplace_hint( namePosition, name, registered );
    numberMap.emplace_hint( numberPosition, number, registered );
    return number;
}

unsigned NameRegistry::Add( RegisteredNameBase const* registered, char const* name ) {
    unsigned const number = HashOfRegisteredName( name );
    auto numberPosition = numberMap.lower_bound( number );
    auto namePosition = nameMap.lower_bound( name );
    KORVEL_ASSERT( numberPosition == numberMap.end() || numberPosition->first != number );
    KORVEL_ASSERT( namePosition == nameMap.end() || namePosition->first != name );
    numberMap.emplace_hint( numberPosition, number, registered );
    return number;
}

RegisteredNameBase const* NameRegistry::Lookup( unsigned number ) const {
    auto found = numberMap.find( number );
    return found == numberMap.end() ? nullptr : found->second;
}

RegisteredNameBase const* NameRegistry::Lookup( std::string const& text ) const {
    auto found = nameMap.find( text );
    if ( found != nameMap.end() ) {
        return found->second;
    }
    return Lookup( HashOfRegisteredName( text.c_str() ) );
}

void NameRegistry::Remove( char const* text, unsigned number ) {
    numberMap.erase( number );
    nameMap.erase( text );
}

RegisteredNameBase::RegisteredNameBase( NameRegistry& registry, char const* text, unsigned number )
    : m_registry( registry ), m_name( text ), m_number( registry.Add( this, text, number ) ) {}

RegisteredNameBase::RegisteredNameBase( NameRegistry& registry, char const* text )
    : m_registry( registry ), m_name( text ), m_number( registry.Add( this, text ) ) {}

RegisteredNameBase::~RegisteredNameBase() {
    m_registry.Remove( m_name, m_number );
}

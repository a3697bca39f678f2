// KorvelSOAPTagData.cpp - the request tree's children and lookups.

#include "SOAP/Requests/KorvelSOAPTagData.h"

#include "Foundation/StringHelpers.h"

namespace {

std::pair<std::string, std::string> SplitTagAndNamespace( std::string const& qualifiedName ) {
    std::size_t const colon = qualifiedName.rfind( ':' );
    if ( colon == std::string::npos ) {
        return { qualifiedName, std::string() };
    }
    return { qualifiedName.substr( colon + 1 ), qualifiedName.substr( 0, colon ) };
}

}  // namespace

KorvelSOAPTagData::KorvelSOAPTagData( KorvelSOAPTagData* parent,
                                      std::string const& qualifiedName,
                                      std::string const& nameSpace )
    : m_parent( parent ) {
    auto [tag, splitNamespace] = SplitTagAndNamespace( qualifiedName );
    m_name = std::move( tag );
    m_namespace = nameSpace.empty() ? std::move( splitNamespace ) : nameSpace;
}

KorvelSOAPTagData* KorvelSOAPTagData::AddChild( std::string const& qualifiedName ) {
    std::string const tag = SplitTagAndNamespace( qualifiedName ).first;
    std::list<KorvelSOAPTagData>& list = m_children[tag];
    if ( !HasTag( tag ) ) {
        list.clear();
    }
    list.emplace_back( this, qualifiedName, std::string() );
    return &list.back();
}

bool KorvelSOAPTagData::HasTag( char const* name ) const {
    return HasTag( std::string( name ) );
}

bool KorvelSOAPTagData::HasTag( std::string const& name ) const {
    auto const found = m_children.find( name );
    if ( found == m_children.end() ) {
        return false;
    }
    for ( KorvelSOAPTagData const& child : found->second ) {
        if ( !child.IsNil() ) {
            return true;
        }
    }
    return false;
}

KorvelSOAPTagData const& KorvelSOAPTagData::GetElementTag( std::string const& name ) const {
    auto const found = m_children.find( name );
    if ( found == m_children.end() || found->second.empty() ) {
        throw TagNotFound( name );
    }
    if ( found->second.size() > 1 ) {
        throw TooManyTagsWithSameName();
    }
    return found->second.front();
}

bool KorvelSOAPTagData::IsNil() const {
    auto const found = m_attributes.find( "nil" );
    return found != m_attributes.end() && EqualIgnoringCase( found->second, "true" );
}

// XMLElement.cpp - the in-memory tree of an XML document and its lookups by name.

#include "XML/XMLElement.h"

#include "Foundation/ClassicSpaceTrim.h"
#include "Foundation/StringHelpers.h"

namespace {

char FoldCase( char c ) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>( c - 'A' + 'a' ) : c;
}

// Whether text at offset starts with part, ASCII case ignored; text is long enough.
bool EqualFoldedAt( std::string const& text,
                    std::string::size_type offset,
                    std::string const& part ) {
    for ( std::string::size_type i = 0; i < part.size(); ++i ) {
        if ( FoldCase( text[offset + i] ) != FoldCase( part[i] ) ) {
            return false;
        }
    }
    return true;
}

}  // namespace

XMLElement::XMLElement( std::string const& qualifiedName ) {
    std::string::size_type const colon = qualifiedName.rfind( ':' );
    if ( colon == std::string::npos ) {
        m_name = qualifiedName;
    } else {
        m_prefix = qualifiedName.substr( 0, colon );
        m_name = qualifiedName.substr( colon + 1 );
    }
}

std::string XMLElement::GetFullyQualifiedName() const {
    if ( m_prefix.empty() ) {
        return m_name;
    }
    return m_prefix + ":" + m_name;
}

bool XMLElement::NameEquals( std::string const& name ) const {
    if ( m_prefix.empty() ) {
        return EqualIgnoringCase( m_name, name );
    }
    // Compared in place: the reader asks at every end tag.
    return name.size() == m_prefix.size() + 1 + m_name.size() && name[m_prefix.size()] == ':' &&
           EqualFoldedAt( name, 0, m_prefix ) && EqualFoldedAt( name, m_prefix.size() + 1, m_name );
}

void XMLElement::SetText( std::string const& text ) {
    m_text = text;
}

void XMLElement::ReadText( std::string const& text ) {
    m_text += text;
}

void XMLElement::TrimText() {
    TrimClassicSpace( m_text );
}

bool XMLElement::HasChild( std::string const& name ) const {
    for ( auto const& child : m_children ) {
        if ( EqualIgnoringCase( child.m_name, name ) ) {
            return true;
        }
    }
    return false;
}

XMLElement const& XMLElement::GetChild( std::string const& name ) const {
    for ( auto const& child : m_children ) {
        if ( EqualIgnoringCase( child.m_name, name ) ) {
            return child;
        }
    }
    throw XMLElementNotFound();
}

XMLElement& XMLElement::GetChild( std::string const& name ) {
    return const_cast<XMLElement&>( static_cast<XMLElement const&>( *this ).GetChild( name ) );
}

XMLElement XMLElement::ExtractChild( std::string const& name ) {
    for ( auto it = m_children.begin(); it != m_children.end(); ++it ) {
        if ( EqualIgnoringCase( it->m_name, name ) ) {
            XMLElement child = std::move( *it );
            m_children.erase( it );
            return child;
        }
    }
    throw XMLElementNotFound();
}

XMLElement& XMLElement::AddChild( std::string const& qualifiedName ) {
    return m_children.emplace_back( qualifiedName );
}

bool XMLElement::HasAttribute( std::string const& name ) const {
    for ( auto const& attribute : m_attributes ) {
        if ( EqualIgnoringCase( attribute.first, name ) ) {
            return true;
        }
    }
    return false;
}

std::string const& XMLElement::GetAttribute( std::string const& name ) const {
    for ( auto const& attribute : m_attributes ) {
        if ( EqualIgnoringCase( attribute.first, name ) ) {
            return attribute.second;
        }
    }
    throw XMLAttributeNotFound();
}

bool XMLElement::GetAttributeBool( std::string const& name, bool defaultValue ) const {
    if ( !HasAttribute( name ) ) {
        return defaultValue;
    }
    std::string const& value = GetAttribute( name );
    return EqualIgnoringCase( value, "true" ) || value == "1";
}

void XMLElement::SetAttribute( std::string const& name, std::string const& value ) {
    m_attributes[name] = value;
}

// KorvelSOAPTagData.cpp - the request tree's children, lookups, texts and XML.

#include "SOAP/Requests/KorvelSOAPTagData.h"

#include <climits>

#include "Foundation/Base64.h"
#include "Foundation/ClassicSpaceTrim.h"
#include "Foundation/GetObjectFromString.h"
#include "Foundation/HTMLEscape.h"
#include "Foundation/StringHelpers.h"
#include "XML/XMLWriter.h"

namespace {

bool IsTrueIgnoringCase( std::string const& text ) {
    return EqualIgnoringCase( text, "true" );
}

}  // namespace

TagAndNamespace SplitTagAndNamespace( std::string const& qualifiedName ) {
    std::size_t const colon = qualifiedName.rfind( ':' );
    if ( colon == std::string::npos ) {
        return { qualifiedName, std::string() };
    }
    return { qualifiedName.substr( colon + 1 ), qualifiedName.substr( 0, colon ) };
}

std::string_view LocalNameOf( std::string const& qualifiedName ) {
    std::size_t const colon = qualifiedName.rfind( ':' );
    std::string_view const name( qualifiedName );
    return colon == std::string::npos ? name : name.substr( colon + 1 );
}

KorvelSOAPTagData::KorvelSOAPTagData( KorvelSOAPTagData* parent,
                                      std::string const& qualifiedName,
                                      std::string const& nameSpace )
    : KorvelSOAPTagData( parent, SplitTagAndNamespace( qualifiedName ) ) {
    if ( !nameSpace.empty() ) {
        m_namespace = nameSpace;
    }
}

KorvelSOAPTagData::KorvelSOAPTagData( KorvelSOAPTagData* parent, TagAndNamespace split )
    : m_name( std::move( split.tag ) ),
      m_namespace( std::move( split.nameSpace ) ),
      m_parent( parent ) {}

KorvelSOAPTagData* KorvelSOAPTagData::AddChild( std::string const& qualifiedName ) {
    TagAndNamespace split = SplitTagAndNamespace( qualifiedName );
    ChildList& list = m_children[split.tag];
    if ( !AnyNotNil( list ) ) {
        // Only nil children (or none) so far: a later element of the name replaces them.
        list.clear();
    }
    list.push_back( KorvelSOAPTagData( this, std::move( split ) ) );
    return &list.back();
}

bool KorvelSOAPTagData::AnyNotNil( ChildList const& children ) {
    for ( KorvelSOAPTagData const& child : children ) {
        if ( !child.IsNil() ) {
            return true;
        }
    }
    return false;
}

bool KorvelSOAPTagData::HasTag( char const* name ) const {
    return HasTag( std::string( name ) );
}

bool KorvelSOAPTagData::HasTag( std::string const& name ) const {
    auto const found = m_children.find( name );
    return found != m_children.end() && AnyNotNil( found->second );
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

KorvelSOAPTagData::ChildList const& KorvelSOAPTagData::GetElementTagList(
    std::string const& name ) const {
    auto const found = m_children.find( name );
    if ( found == m_children.end() ) {
        throw TagNotFound( name );
    }
    return found->second;
}

KorvelSOAPTagData::ChildList& KorvelSOAPTagData::GetElementTagList( std::string const& name ) {
    auto const found = m_children.find( name );
    if ( found == m_children.end() ) {
        throw TagNotFound( name );
    }
    return found->second;
}

std::string const& KorvelSOAPTagData::GetElementTextUnescaped( std::string const& name,
                                                               bool allowSeveral ) const {
    auto const found = m_children.find( name );
    if ( found == m_children.end() || found->second.empty() ) {
        return EmptyString();
    }
    if ( found->second.size() > 1 ) {
        if ( allowSeveral ) {
            return EmptyString();
        }
        throw TooManyTagsWithSameName();
    }
    return found->second.front().m_text;
}

std::string KorvelSOAPTagData::GetElementTextEscaped( std::string const& name ) const {
    std::string text = GetElementTextUnescaped( name );
    AddHTMLEscapes( text );
    return text;
}

std::string KorvelSOAPTagData::GetElementTextUnescapedCheckingForBase64( std::string const& name,
                                                                         bool allowSeveral ) const {
    auto const found = m_children.find( name );
    if ( found == m_children.end() || found->second.empty() ) {
        return std::string();
    }
    std::string const& text = GetElementTextUnescaped( name, allowSeveral );
    KorvelSOAPTagData const& first = found->second.front();
    if ( first.HasAttribute( "base64" ) && first.GetAttributeText( "base64" ) != "0" ) {
        std::vector<unsigned char> const decoded = Base64Decode( text );
        return std::string( decoded.begin(), decoded.end() );
    }
    return text;
}

bool KorvelSOAPTagData::IsNil() const {
    auto const found = m_attributes.find( "nil" );
    return found != m_attributes.end() && IsTrueIgnoringCase( found->second );
}

bool KorvelSOAPTagData::HasAttribute( std::string const& name ) const {
    return m_attributes.find( name ) != m_attributes.end();
}

std::string const& KorvelSOAPTagData::GetAttributeText( std::string const& name ) const {
    auto const found = m_attributes.find( name );
    return found == m_attributes.end() ? EmptyString() : found->second;
}

std::vector<KorvelSOAPTagData*> KorvelSOAPTagData::GetChildren() {
    std::vector<KorvelSOAPTagData*> children;
    for ( auto& entry : m_children ) {
        for ( KorvelSOAPTagData& child : entry.second ) {
            children.push_back( &child );
        }
    }
    return children;
}

std::vector<KorvelSOAPTagData const*> KorvelSOAPTagData::GetChildren() const {
    std::vector<KorvelSOAPTagData const*> children;
    for ( auto const& entry : m_children ) {
        for ( KorvelSOAPTagData const& child : entry.second ) {
            children.push_back( &child );
        }
    }
    return children;
}

std::string KorvelSOAPTagData::GetXML() const {
    std::string xml;
    {
        XMLWriter writer( xml, UINT_MAX );
        ReadXML( writer );
    }
    return xml;
}

void KorvelSOAPTagData::ReadXML( XMLWriter& writer ) const {
    writer.StartElement( m_name, {} );
    for ( auto const& entry : m_children ) {
        for ( KorvelSOAPTagData const& child : entry.second ) {
            child.ReadXML( writer );
        }
    }
    writer.ReadText( m_text );
    writer.EndElement();
}

void KorvelSOAPTagData::TrimText() {
    TrimClassicSpace( m_text );
}

bool GetBooleanTagAttribute( KorvelSOAPTagData const& element,
                             char const* name,
                             bool defaultValue ) {
    if ( !element.HasAttribute( name ) ) {
        return defaultValue;
    }
    std::string const& value = element.GetAttributeText( name );
    return value == "1" || IsTrueIgnoringCase( value );
}

void XMLLoad( KorvelSOAPTagData const& element, bool& value, bool defaultValue ) {
    std::string const& text = element.GetText();
    value = text.empty() ? defaultValue : ( IsTrueIgnoringCase( text ) || text == "1" );
}

void XMLLoad( KorvelSOAPTagData const& element, std::string& value ) {
    value = element.GetText();
}

void XMLLoad( KorvelSOAPTagData const& element, unsigned int& value, unsigned int defaultValue ) {
    unsigned int read = 0;
    value = GetObjectFromString( element.GetText(), read ) ? read : defaultValue;
}

void XMLLoad( KorvelSOAPTagData const& element, unsigned int& value, int defaultValue ) {
    XMLLoad( element, value, static_cast<unsigned int>( defaultValue ) );
}

void XMLLoad( KorvelSOAPTagData const& element, unsigned int& value ) {
    XMLLoad( element, value, 0u );
}

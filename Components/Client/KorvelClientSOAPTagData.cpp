// KorvelClientSOAPTagData.cpp - the getters and the XML form of parsed API elements.

#include "Client/KorvelClientSOAPTagData.h"

#include "Foundation/HTMLEscape.h"

KorvelClientSOAPTagData const* KorvelClientSOAPTagData::FindSingle(
    std::string const& name ) const {
    auto const found = children.find( name );
    if ( found == children.end() || found->second.empty() ) {
        return nullptr;
    }
    if ( found->second.size() > 1 ) {
        throw TooManyTagsWithSameName();
    }
    return &found->second.front();
}

KorvelClientSOAPTagData const& KorvelClientSOAPTagData::GetElementTag(
    std::string const& name ) const {
    KorvelClientSOAPTagData const* child = FindSingle( name );
    if ( child == nullptr ) {
        throw TagNotFound( name );
    }
    return *child;
}

std::string KorvelClientSOAPTagData::GetElementText( std::string const& name ) const {
    std::string text = GetElementTextUnescaped( name );
    AddHTMLEscapes( text );
    return text;
}

std::string KorvelClientSOAPTagData::GetElementTextUnescaped( std::string const& name ) const {
    KorvelClientSOAPTagData const* child = FindSingle( name );
    return child == nullptr ? std::string() : child->text;
}

std::string KorvelClientSOAPTagData::GetXML() const {
    std::string xml = "<" + tag + ">";
    for ( auto const& [name, sameName] : children ) {
        for ( auto const& child : sameName ) {
            xml += child.GetXML();
        }
    }
    std::string escaped = text;
    AddHTMLEscapes( escaped );
    xml += escaped + "</" + tag + ">";
    return xml;
}

// XMLElement.h - the in-memory tree of an XML document and its lookups by name.

#pragma once

#include <map>
#include <string>
#include <vector>

#include "Foundation/Exceptions.h"
#include "Foundation/GetObjectFromString.h"

class XMLElementNotFound : public BasicException {};

class XMLAttributeNotFound : public BasicException {};

// One element with its subtree, held by value: copying copies the subtree. Lookups ignore ASCII
// case, scan one level only and return the first match; children are found by local name, the
// prefix (or, from a namespace-aware reader, the namespace name) playing no part. References
// into the tree stay valid while the holding element's children and attributes are unchanged.
// One thread at a time, or shared read-only.
class XMLElement {
public:
    // Split at the last colon into prefix and local name.
    explicit XMLElement( std::string const& qualifiedName );

    std::string GetFullyQualifiedName() const;

    // The fully qualified name matches, ASCII case ignored.
    bool NameEquals( std::string const& name ) const;

    void SetText( std::string const& text );

    // Appends to the text.
    void ReadText( std::string const& text );

    // Drops leading and trailing blanks, TAB, LF, VT, FF and CR.
    void TrimText();

    bool HasChild( std::string const& name ) const;

    // The first child whose local name matches; XMLElementNotFound when none does.
    XMLElement const& GetChild( std::string const& name ) const;
    XMLElement& GetChild( std::string const& name );

    // Removes and returns the first matching child; XMLElementNotFound leaves the children be.
    XMLElement ExtractChild( std::string const& name );

    // Valid until the next child is added to or removed from this element.
    XMLElement& AddChild( std::string const& qualifiedName );

    bool HasAttribute( std::string const& name ) const;

    // The first attribute, in byte order of the stored names, whose name matches;
    // XMLAttributeNotFound when none does.
    std::string const& GetAttribute( std::string const& name ) const;

    // The default when absent; else true for "true" in any case and for "1", false otherwise.
    bool GetAttributeBool( std::string const& name, bool defaultValue ) const;

    // Sets exactly that name: "id" and "ID" are two attributes.
    void SetAttribute( std::string const& name, std::string const& value );

    // The text of the named child as a T, or the default when there is no such child or its
    // text does not convert.
    template <typename T>
    T GetChildValue( std::string const& name, T const& defaultValue ) const {
        if ( !HasChild( name ) ) {
            return defaultValue;
        }
        T value = defaultValue;
        if ( !GetObjectFromString<T>( GetChild( name ).m_text, value ) ) {
            return defaultValue;
        }
        return value;
    }

    template <typename T>
    void MapChildValue( std::string name, T& out, T const& defaultValue ) const {
        out = GetChildValue<T>( name, defaultValue );
    }

    std::string m_name;
    std::string m_prefix;
    std::string m_text;
    std::map<std::string, std::string> m_attributes;
    std::vector<XMLElement> m_children;
};

// KorvelSOAPTagData.h - one element of a parsed API request with its children by local name, and
// the readers of its texts as truths and numbers.

#pragma once

#include <list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Client/KorvelClientSOAPTagData.h"

class XMLWriter;

// A qualified name cut at its last colon: expat reports "namespace URI:local name", and the URI
// may hold colons of its own.
struct TagAndNamespace {
    std::string tag;
    std::string nameSpace;
};

TagAndNamespace SplitTagAndNamespace( std::string const& qualifiedName );

// The local name alone, without copying it.
std::string_view LocalNameOf( std::string const& qualifiedName );

// An element: local name, text, namespace, attributes and children. Children are filed under
// their local name in document order; the lists never move their elements, so addresses taken
// from a finished tree stay valid while it lives. Copies are deep (the copied parent links mean
// nothing). Built by one thread, then only read.
class KorvelSOAPTagData {
public:
    using ChildList = std::list<KorvelSOAPTagData>;
    using TagMap = std::map<std::string, ChildList>;

    // The name is split at its last colon: what follows is the local name, what precedes it the
    // namespace unless one is given.
    KorvelSOAPTagData( KorvelSOAPTagData* parent,
                       std::string const& qualifiedName,
                       std::string const& nameSpace );

    // Adds a child; earlier children of that name are dropped when all of them are nil.
    KorvelSOAPTagData* AddChild( std::string const& qualifiedName );

    // True when a child of that name is not nil.
    bool HasTag( char const* name ) const;
    bool HasTag( std::string const& name ) const;
    // The one child of that name, nil or not: TagNotFound or TooManyTagsWithSameName otherwise.
    KorvelSOAPTagData const& GetElementTag( std::string const& name ) const;

    KorvelSOAPTagData const& GetTag( std::string const& name ) const { return GetElementTag( name ); }

    // Every child of that name in document order; TagNotFound only when the name has no entry.
    ChildList const& GetElementTagList( std::string const& name ) const;
    ChildList& GetElementTagList( std::string const& name );

    // The one child's text; the shared empty string when there is none, and when there are
    // several and several are allowed (TooManyTagsWithSameName when they are not).
    std::string const& GetElementTextUnescaped( std::string const& name,
                                                bool allowSeveral = false ) const;
    // The one child's text with the five HTML escapes; empty when there is none.
    std::string GetElementTextEscaped( std::string const& name ) const;
    // As GetElementTextUnescaped, decoded from Base64 when the first such child has an attribute
    // base64 other than exactly "0"; InvalidBase64 passes on.
    std::string GetElementTextUnescapedCheckingForBase64( std::string const& name,
                                                          bool allowSeveral = false ) const;

    // The attribute nil equals "true" ignoring case.
    bool IsNil() const;

    bool HasAttribute( std::string const& name ) const;
    // The value, or the shared empty string.
    std::string const& GetAttributeText( std::string const& name ) const;

    std::string const& GetName() const { return m_name; }

    std::string const& GetNamespace() const { return m_namespace; }

    std::string const& GetText() const { return m_text; }

    KorvelSOAPTagData* GetParent() const { return m_parent; }

    // Every child by local name in ascending byte order, in document order within a name.
    std::vector<KorvelSOAPTagData*> GetChildren();
    std::vector<KorvelSOAPTagData const*> GetChildren() const;

    TagMap const& GetTagMap() const { return m_children; }

    std::map<std::string, std::string> const& GetAttributes() const { return m_attributes; }

    // The element as XML: local names only, no attributes or namespaces, children grouped by
    // name and then the escaped text.
    std::string GetXML() const;
    void ReadXML( XMLWriter& writer ) const;

    void SetText( std::string text ) { m_text = std::move( text ); }

    void AppendText( std::string const& text ) { m_text += text; }

    // Cuts the classic locale's white space from both ends of the text.
    void TrimText();

    void SetAttribute( std::string const& name, std::string value ) {
        m_attributes[name] = std::move( value );
    }

private:
    KorvelSOAPTagData( KorvelSOAPTagData* parent, TagAndNamespace split );

    static bool AnyNotNil( ChildList const& children );

    std::string m_name;
    std::string m_text;
    std::string m_namespace;
    KorvelSOAPTagData* m_parent;
    std::map<std::string, std::string> m_attributes;
    TagMap m_children;
};

// The attribute's value is "1" or "true" in any case; the default without the attribute.
bool GetBooleanTagAttribute( KorvelSOAPTagData const& element,
                             char const* name,
                             bool defaultValue );

// The element's own text: "true" in any case or "1" is true, any other text false, an empty text
// the default.
void XMLLoad( KorvelSOAPTagData const& element, bool& value, bool defaultValue );
void XMLLoad( KorvelSOAPTagData const& element, std::string& value );
// The whole text as an unsigned 32-bit decimal with an optional sign ("-" negates modulo 2^32);
// the default when it is not one.
void XMLLoad( KorvelSOAPTagData const& element, unsigned int& value, int defaultValue );
void XMLLoad( KorvelSOAPTagData const& element, unsigned int& value, unsigned int defaultValue );
void XMLLoad( KorvelSOAPTagData const& element, unsigned int& value );

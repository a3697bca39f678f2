// KorvelSOAPTagData.h - one element of a parsed API request with its children by local name.

#pragma once

#include <list>
#include <map>
#include <string>

#include "Client/KorvelClientSOAPTagData.h"

// An element: local name, text, namespace, attributes and children. Children are filed under
// their local name in document order; the lists never move their elements, so addresses taken
// from a tree stay valid while it lives. Built by one thread, then only read.
class KorvelSOAPTagData {
public:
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
    // The one child of that name: TagNotFound or TooManyTagsWithSameName otherwise.
    KorvelSOAPTagData const& GetElementTag( std::string const& name ) const;

    KorvelSOAPTagData const& GetTag( std::string const& name ) const { return GetElementTag( name ); }

    // The attribute nil equals "true" ignoring case.
    bool IsNil() const;

    std::string const& GetName() const { return m_name; }

    std::string const& GetNamespace() const { return m_namespace; }

    std::string const& GetText() const { return m_text; }

    // Every child, filed under its local name in name order, in document order within a name.
    std::map<std::string, std::list<KorvelSOAPTagData>> const& GetChildren() const {
        return m_children;
    }

    void SetText( std::string text ) { m_text = std::move( text ); }

    void SetAttribute( std::string const& name, std::string value ) {
        m_attributes[name] = std::move( value );
    }

private:
    std::string m_name;
    std::string m_text;
    std::string m_namespace;
    KorvelSOAPTagData* m_parent;
    std::map<std::string, std::string> m_attributes;
    std::map<std::string, std::list<KorvelSOAPTagData>> m_children;
};

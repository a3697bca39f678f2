// XMLReader.h - reading one XML document into an element tree.

#pragma once

#include <string>
#include <vector>

#include "Foundation/Exceptions.h"
#include "XML/XMLElement.h"

// "XMLParsingError: XML parsing failed. " followed by the parser's text for what went wrong.
class XMLParsingError : public DetailedException {
public:
    explicit XMLParsingError( std::string const& reason )
        : DetailedException( "XMLParsingError: XML parsing failed. " + reason ) {}
};

// An end tag that does not close the open element.
class XMLElementNameMismatch : public BasicException {};

// Parses one document held in a string into a tree of XMLElement, which it owns. Elements,
// attributes and character data are kept (each element's text joined from its pieces and
// trimmed); comments, processing instructions and declarations are dropped. Parameter entities
// and external entities are never loaded, the parser's limit on entity amplification stays on,
// by default a document with a document type declaration is refused outright, and nesting is
// bounded. An exception
// thrown while the parser runs stops it and passes on once the parser has returned. One thread
// at a time; readers on different threads are independent.
class XMLReader {
public:
    enum NamespacesUse {
        // Names as written: prefixes in m_prefix, namespace declarations among the attributes.
        DontUseNamespaces = 0,
        // m_prefix holds the namespace name; attributes by local name; no declarations.
        UseNamespaces = 1,
    };

    enum DoctypeUse {
        // A document type declaration fails the parse: for input from outside.
        RefuseDoctype = 0,
        // Only for trusted files; internal entities are expanded.
        AllowDoctype = 1,
    };

    // Deeper documents are refused: the tree is destroyed, copied and written recursively, and
    // an unbounded depth from outside would run a thread out of stack.
    static constexpr unsigned MAX_ELEMENT_DEPTH = 256;

    explicit XMLReader( NamespacesUse use, DoctypeUse doctype = RefuseDoctype );

    XMLReader( XMLReader const& ) = delete;
    XMLReader& operator=( XMLReader const& ) = delete;

    // The document element, valid while the reader lives; XMLParsingError or
    // XMLElementNameMismatch when the document is not well formed. After a failure, make a new
    // reader for the next document.
    XMLElement& Parse( std::string const& xml );

    // What the parser's handlers call.
    XMLElement& StartElement( std::string const& qualifiedName );
    void EndElement( std::string const& qualifiedName );
    void ReadCharacters( std::string const& text );

private:
    struct Handlers;

    std::vector<XMLElement*> m_stack;
    XMLElement m_root;
    NamespacesUse m_namespacesUse;
    DoctypeUse m_doctypeUse;
};

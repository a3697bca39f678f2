// XPathProcessor.h - a subset of XPath location paths over an element tree.

#pragma once

#include <string>
#include <vector>

#include "Foundation/Exceptions.h"

class XMLElement;

// "XPathException: XPath processing failed " followed by what was wrong.
class XPathException : public DetailedException {
public:
    explicit XPathException( std::string const& message )
        : DetailedException( "XPathException: XPath processing failed " + message ) {}
};

// Child steps separated by single slashes, relative to a start element; "." stays in place, and
// the last step may be "@name" or "text()". Steps match children by local name with ASCII case
// ignored (so a prefixed step matches nothing), the first match winning. No axes, predicates,
// wildcards or absolute paths. Missing children and attributes raise the tree's exceptions.
class XPathProcessor {
public:
    // XPathException "Specified path is not valid." outside the grammar.
    explicit XPathProcessor( std::string const& path );

    // The element reached by every step but the last.
    XMLElement const& TraversePath( XMLElement const& start ) const;

    static XMLElement const& GetElement( XMLElement const& start, std::string const& path );

    // The attribute value or text the path ends in.
    static std::string const& GetValue( XMLElement const& start, std::string const& path );

private:
    std::vector<std::string> m_steps;
    std::string m_last;
};

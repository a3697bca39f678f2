// KorvelClientSOAPTagData.h - one parsed XML element of the local API with its children by name,
// and the errors of reading such trees.

#pragma once

#include <map>
#include <string>
#include <vector>

#include "Foundation/Exceptions.h"

// A refused or unreadable document; the base of the tree's errors.
class SOAPParsingException : public DetailedException {
public:
    using DetailedException::DetailedException;
};

class TagNotFound : public SOAPParsingException {
public:
    explicit TagNotFound( std::string const& name )
        : SOAPParsingException( "TagNotFound: The expected XML tag was not found. " + name ) {}
};

class TooManyTagsWithSameName : public SOAPParsingException {
public:
    TooManyTagsWithSameName()
        : SOAPParsingException(
              "TooManyTagsWithSameName: More than one XML tag with the same name was provided "
              "when only one was expected." ) {}
};

class MismatchedTagError : public SOAPParsingException {
public:
    MismatchedTagError()
        : SOAPParsingException( "MismatchedTagError: The XML tags in this document don't match." ) {
    }
};

// An element: its name, its raw character data (white space between children included) and its
// children grouped by name in document order. A value; copies share nothing. The getters look at
// direct children only, and an empty vector counts as no child.
class KorvelClientSOAPTagData {
public:
    KorvelClientSOAPTagData() = default;

    explicit KorvelClientSOAPTagData( std::string tagName ) : tag( std::move( tagName ) ) {}

    // The one child of that name; TagNotFound or TooManyTagsWithSameName otherwise.
    KorvelClientSOAPTagData const& GetElementTag( std::string const& name ) const;
    // The one child's text HTML-escaped; empty when there is no such child.
    std::string GetElementText( std::string const& name ) const;
    std::string GetElementTextUnescaped( std::string const& name ) const;
    // Children grouped by name in name order, then the escaped text; never self-closing.
    std::string GetXML() const;

    std::string tag;
    std::string text;
    std::map<std::string, std::vector<KorvelClientSOAPTagData>> children;

private:
    KorvelClientSOAPTagData const* FindSingle( std::string const& name ) const;
};

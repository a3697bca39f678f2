// Canonicalize.h - the canonical text of an element, over which signatures are checked.

#pragma once

#include <string>

class XMLElement;

// The canonical text of root, or with a non-empty path of the element that the path chooses
// below it (XPathProcessor::GetElement), which also receives the namespace declarations of root
// that it does not carry itself. Escapes follow Canonical XML 1.0; no declaration, comments or
// empty-element tags. An element's text comes after its children. A namespace declaration is
// written only on an element that carries it, whose own prefix it declares, and whose parent
// does not carry the same declaration with the same value. The tree should come from a reader
// without namespace processing, so that prefixes and declarations are still in it. Path failures
// and InvalidXMLName pass to the caller.
std::string Canonicalize( XMLElement const& root, std::string const& path );

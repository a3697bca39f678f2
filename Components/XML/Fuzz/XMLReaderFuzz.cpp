// XMLReaderFuzz.cpp - documents from outside through the reader in every mode, then through the
// path lookups and the canonical writer.

#include <cstddef>
#include <cstdint>
#include <string>

#include "XML/Canonicalize.h"
#include "XML/XMLElement.h"
#include "XML/XMLReader.h"
#include "XML/XPathProcessor.h"

namespace {

void ReadOne( std::string const& xml,
              XMLReader::NamespacesUse use,
              XMLReader::DoctypeUse doctype ) {
    XMLReader reader( use, doctype );
    XMLElement* root;
    try {
        root = &reader.Parse( xml );
    } catch ( XMLParsingError const& ) {
        return;
    } catch ( XMLElementNameMismatch const& ) {
        return;
    }
    // Signatures are checked over trees read without namespace processing; names read so are
    // always fit to write again, and the canonical text reads back to itself. (Not always
    // readable: expat takes a few Latin-1 letters in names that it refuses once in UTF-8.)
    if ( use == XMLReader::UseNamespaces ) {
        return;
    }
    std::string const canonical = Canonicalize( *root, std::string() );
    XMLReader again( use, doctype );
    XMLElement* reread;
    try {
        reread = &again.Parse( canonical );
    } catch ( XMLParsingError const& ) {
        return;
    }
    if ( Canonicalize( *reread, std::string() ) != canonical ) {
        __builtin_trap();
    }
    if ( !root->m_children.empty() ) {
        std::string const path = root->m_children.front().m_name + "/.";
        try {
            Canonicalize( *root, path );
        } catch ( XPathException const& ) {
            // A local name holding "/" or "@" cannot be a step.
        } catch ( XMLElementNotFound const& ) {
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput( uint8_t const* data, size_t size ) {
    std::string const xml( reinterpret_cast<char const*>( data ), size );
    ReadOne( xml, XMLReader::DontUseNamespaces, XMLReader::RefuseDoctype );
    ReadOne( xml, XMLReader::UseNamespaces, XMLReader::RefuseDoctype );
    ReadOne( xml, XMLReader::DontUseNamespaces, XMLReader::AllowDoctype );
    return 0;
}

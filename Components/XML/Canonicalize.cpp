// Canonicalize.cpp - the canonical text of an element, over which signatures are checked.

#include "XML/Canonicalize.h"

#include <vector>

#include "Foundation/StringUtilities.h"
#include "XML/XMLElement.h"
#include "XML/XMLWriter.h"
#include "XML/XPathProcessor.h"

namespace {

bool IsNamespaceDeclaration( std::string const& name ) {
    return name.compare( 0, 5, "xmlns" ) == 0 && ( name.size() == 5 || name[5] == ':' );
}

// The prefix a namespace declaration declares: empty for the default namespace.
std::string DeclaredPrefix( std::string const& name ) {
    return name.size() > 6 ? name.substr( 6 ) : std::string();
}

// The writer with canonical escapes and end tags without line feeds; no callbacks, no limit.
class XMLWriterCanonical : public XMLWriter {
public:
    explicit XMLWriterCanonical( std::string& out ) : XMLWriter( out, NO_SIZE_LIMIT ) {}

    void ReadText( std::string const& text ) override {
        VerifyBufferSize( text.size() );
        std::string& out = *Output();
        std::string::size_type const before = out.size();
        AppendXMLElementEscapedString( text, out );
        CountAppended( out.size() - before );
        MaintainBuffer();
    }

    void EndElement() override {
        if ( ElementStack().empty() ) {
            throw DetailedException( "Invalid extra XML closing tag" );
        }
        std::string& out = *Output();
        std::string::size_type const before = out.size();
        out += "</";
        out += ElementStack().back();
        out += '>';
        CountAppended( out.size() - before );
        PopElement();
        MaintainBuffer();
    }

    void WriteCanonical( XMLElement const& element, XMLElement const* parent ) {
        using Attribute = std::pair<std::string const, std::string>;
        std::vector<Attribute const*> declarations;
        std::vector<Attribute const*> others;
        for ( auto const& attribute : element.m_attributes ) {
            if ( !IsNamespaceDeclaration( attribute.first ) ) {
                others.push_back( &attribute );
                continue;
            }
            bool const newHere = parent == nullptr || !parent->HasAttribute( attribute.first ) ||
                                 parent->GetAttribute( attribute.first ) != attribute.second;
            if ( newHere && DeclaredPrefix( attribute.first ) == element.m_prefix ) {
                declarations.push_back( &attribute );
            }
        }

        std::string const name = element.GetFullyQualifiedName();
        EnsureValidName( name );
        PushElement( name );
        std::string& out = *Output();
        std::string::size_type const before = out.size();
        out += '<';
        out += name;
        for ( auto const* group : { &declarations, &others } ) {
            for ( Attribute const* attribute : *group ) {
                EnsureValidName( attribute->first );
                out += ' ';
                out += attribute->first;
                out += "=\"";
                AppendXMLAttributeEscapedString( attribute->second, out );
                out += '"';
            }
        }
        out += '>';
        CountAppended( out.size() - before );
        MaintainBuffer();

        for ( auto const& child : element.m_children ) {
            WriteCanonical( child, &element );
        }
        if ( !element.m_text.empty() ) {
            ReadText( element.m_text );
        }
        EndElement();
    }
};

}  // namespace

std::string Canonicalize( XMLElement const& root, std::string const& path ) {
    std::string result;
    XMLWriterCanonical writer( result );
    if ( path.empty() ) {
        writer.WriteCanonical( root, nullptr );
        return result;
    }
    XMLElement chosen = XPathProcessor::GetElement( root, path );
    for ( auto const& attribute : root.m_attributes ) {
        if ( IsNamespaceDeclaration( attribute.first ) &&
             !chosen.HasAttribute( attribute.first ) ) {
            chosen.SetAttribute( attribute.first, attribute.second );
        }
    }
    writer.WriteCanonical( chosen, nullptr );
    return result;
}

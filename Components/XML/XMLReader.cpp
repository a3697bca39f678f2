// XMLReader.cpp - reading one XML document into an element tree with expat.

#include "XML/XMLReader.h"

#include <expat.h>

#include <climits>
#include <exception>
#include <memory>

namespace {

struct ParserFree {
    void operator()( XML_Parser parser ) const { XML_ParserFree( parser ); }
};

using ParserOwner = std::unique_ptr<XML_ParserStruct, ParserFree>;

// What the handlers share during one parse. Once a handler has failed the parser is stopped;
// expat may still call a handler or two, which then do nothing.
struct ParseState {
    XMLReader* reader;
    XML_Parser parser;
    bool useNamespaces;
    bool doctypeFound = false;
    std::exception_ptr failure;

    bool Stopped() const { return failure || doctypeFound; }

    void Fail() {
        failure = std::current_exception();
        XML_StopParser( parser, XML_FALSE );
    }
};

}  // namespace

// The C handlers; no exception leaves them, since none may cross expat's frames.
struct XMLReader::Handlers {
    static void XMLCALL Start( void* data, XML_Char const* name, XML_Char const** attributes ) {
        auto* state = static_cast<ParseState*>( data );
        if ( state->Stopped() ) {
            return;
        }
        try {
            XMLElement& element = state->reader->StartElement( name );
            for ( XML_Char const** pair = attributes; pair[0] != nullptr; pair += 2 ) {
                XML_Char const* attributeName = pair[0];
                if ( state->useNamespaces ) {
                    // "namespace:local" from expat; only the local name is kept.
                    for ( XML_Char const* p = pair[0]; *p != '\0'; ++p ) {
                        if ( *p == ':' ) {
                            attributeName = p + 1;
                        }
                    }
                }
                element.SetAttribute( attributeName, pair[1] );
            }
        } catch ( ... ) {
            state->Fail();
        }
    }

    static void XMLCALL End( void* data, XML_Char const* name ) {
        auto* state = static_cast<ParseState*>( data );
        if ( state->Stopped() ) {
            return;
        }
        try {
            state->reader->EndElement( name );
        } catch ( ... ) {
            state->Fail();
        }
    }

    static void XMLCALL Characters( void* data, XML_Char const* text, int length ) {
        auto* state = static_cast<ParseState*>( data );
        if ( state->Stopped() ) {
            return;
        }
        try {
            // Appended in place rather than through ReadCharacters: expat calls this for every
            // line of text, and the copy would cost a fifth of the parse.
            if ( !state->reader->m_stack.empty() ) {
                state->reader->m_stack.back()->m_text.append( text, length );
            }
        } catch ( ... ) {
            state->Fail();
        }
    }

    static void XMLCALL
    Doctype( void* data, XML_Char const*, XML_Char const*, XML_Char const*, int ) {
        auto* state = static_cast<ParseState*>( data );
        state->doctypeFound = true;
        XML_StopParser( state->parser, XML_FALSE );
    }
};

XMLReader::XMLReader( NamespacesUse use, DoctypeUse doctype )
    : m_root( std::string() ), m_namespacesUse( use ), m_doctypeUse( doctype ) {}

XMLElement& XMLReader::Parse( std::string const& xml ) {
    bool const useNamespaces = m_namespacesUse == UseNamespaces;
    ParserOwner parser( useNamespaces ? XML_ParserCreateNS( nullptr, ':' )
                                      : XML_ParserCreate( nullptr ) );
    if ( !parser ) {
        throw std::bad_alloc();
    }
    XML_ParserReset( parser.get(), nullptr );
    XML_SetParamEntityParsing( parser.get(), XML_PARAM_ENTITY_PARSING_NEVER );
    ParseState state{ this, parser.get(), useNamespaces, false, nullptr };
    XML_SetUserData( parser.get(), &state );
    XML_SetStartElementHandler( parser.get(), &Handlers::Start );
    XML_SetEndElementHandler( parser.get(), &Handlers::End );
    XML_SetCharacterDataHandler( parser.get(), &Handlers::Characters );
    if ( m_doctypeUse == RefuseDoctype ) {
        XML_SetStartDoctypeDeclHandler( parser.get(), &Handlers::Doctype );
    }

    // expat takes lengths as int; a longer document goes in several pieces.
    constexpr std::string::size_type piece = INT_MAX / 2;
    char const* next = xml.data();
    std::string::size_type left = xml.size();
    XML_Status status;
    do {
        std::string::size_type const size = left < piece ? left : piece;
        left -= size;
        status = XML_Parse( parser.get(), next, static_cast<int>( size ),
                            left == 0 ? XML_TRUE : XML_FALSE );
        next += size;
    } while ( status == XML_STATUS_OK && left != 0 );

    if ( state.failure ) {
        std::rethrow_exception( state.failure );
    }
    if ( state.doctypeFound ) {
        throw XMLParsingError( "A document type declaration is not accepted" );
    }
    if ( status != XML_STATUS_OK ) {
        throw XMLParsingError( XML_ErrorString( XML_GetErrorCode( parser.get() ) ) );
    }
    return m_root;
}

XMLElement& XMLReader::StartElement( std::string const& qualifiedName ) {
    if ( m_stack.size() >= MAX_ELEMENT_DEPTH ) {
        throw XMLParsingError( "Elements are nested too deeply" );
    }
    XMLElement* element;
    if ( m_stack.empty() ) {
        m_root = XMLElement( qualifiedName );
        element = &m_root;
    } else {
        element = &m_stack.back()->AddChild( qualifiedName );
    }
    m_stack.push_back( element );
    return *element;
}

void XMLReader::EndElement( std::string const& qualifiedName ) {
    if ( m_stack.empty() || !m_stack.back()->NameEquals( qualifiedName ) ) {
        throw XMLElementNameMismatch();
    }
    m_stack.back()->TrimText();
    m_stack.pop_back();
}

void XMLReader::ReadCharacters( std::string const& text ) {
    if ( !m_stack.empty() ) {
        m_stack.back()->ReadText( text );
    }
}

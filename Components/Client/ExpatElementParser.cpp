// ExpatElementParser.cpp - one XML text fed through expat to a receiver of element events.

#include "Client/ExpatElementParser.h"

#include <expat.h>

#include <climits>
#include <exception>
#include <memory>
#include <new>

#include "Client/KorvelClientSOAPTagData.h"

namespace {

struct ParserFree {
    void operator()( XML_Parser parser ) const { XML_ParserFree( parser ); }
};

// Exceptions must not cross expat's C frames: the first is kept and the parse stopped.
struct ParseState {
    XML_Parser parser;
    ElementEventReceiver& receiver;
    std::exception_ptr failure;
};

template <typename F>
void Guarded( void* user, F f ) {
    auto* state = static_cast<ParseState*>( user );
    if ( state->failure ) {
        return;
    }
    try {
        f( state->receiver );
    } catch ( ... ) {
        state->failure = std::current_exception();
        XML_StopParser( state->parser, XML_FALSE );
    }
}

void XMLCALL OnStart( void* user, XML_Char const* name, XML_Char const** attributes ) {
    Guarded( user, [&]( ElementEventReceiver& receiver ) {
        receiver.Start( name );
        for ( XML_Char const** pair = attributes; pair[0] != nullptr; pair += 2 ) {
            receiver.Attribute( pair[0], pair[1] );
        }
    } );
}

void XMLCALL OnEnd( void* user, XML_Char const* name ) {
    Guarded( user, [&]( ElementEventReceiver& receiver ) { receiver.End( name ); } );
}

void XMLCALL OnCharacters( void* user, XML_Char const* text, int length ) {
    Guarded( user, [&]( ElementEventReceiver& receiver ) {
        receiver.Characters( std::string( text, static_cast<std::size_t>( length ) ) );
    } );
}

void XMLCALL OnEntityDeclaration( void* user,
                                  XML_Char const*,
                                  int,
                                  XML_Char const*,
                                  int,
                                  XML_Char const*,
                                  XML_Char const*,
                                  XML_Char const*,
                                  XML_Char const* ) {
    Guarded( user, []( ElementEventReceiver& ) {
        throw SOAPParsingException(
            "Illegal ENTITY declaration found.  ENTITY declarations are not allowed in SOAP" );
    } );
}

}  // namespace

std::optional<std::string> ParseElements( std::string const& text,
                                          ElementEventReceiver& receiver,
                                          bool refuseEntities,
                                          int* errorCode ) {
    if ( text.size() > static_cast<std::size_t>( INT_MAX ) ) {
        if ( errorCode != nullptr ) {
            *errorCode = XML_ERROR_NO_MEMORY;
        }
        return std::string( "document too large" );
    }
    std::unique_ptr<XML_ParserStruct, ParserFree> owner( XML_ParserCreateNS( nullptr, ':' ) );
    if ( !owner ) {
        throw std::bad_alloc();
    }
    XML_Parser const parser = owner.get();
    XML_ParserReset( parser, nullptr );
    XML_UseForeignDTD( parser, XML_FALSE );
    XML_SetExternalEntityRefHandler( parser, nullptr );
    if ( refuseEntities ) {
        XML_SetEntityDeclHandler( parser, OnEntityDeclaration );
    }
    XML_SetParamEntityParsing( parser, XML_PARAM_ENTITY_PARSING_NEVER );
    ParseState state{ parser, receiver, nullptr };
    XML_SetUserData( parser, &state );
    XML_SetElementHandler( parser, OnStart, OnEnd );
    XML_SetCharacterDataHandler( parser, OnCharacters );
    XML_Status const status =
        XML_Parse( parser, text.data(), static_cast<int>( text.size() ), XML_TRUE );
    if ( state.failure ) {
        std::rethrow_exception( state.failure );
    }
    if ( errorCode != nullptr ) {
        *errorCode = status == XML_STATUS_OK ? XML_ERROR_NONE : XML_GetErrorCode( parser );
    }
    if ( status != XML_STATUS_OK ) {
        return std::string( XML_ErrorString( XML_GetErrorCode( parser ) ) );
    }
    return std::nullopt;
}

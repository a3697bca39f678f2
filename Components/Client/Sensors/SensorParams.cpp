// SensorParams.cpp - reading parameterised sensor texts.

#include "Client/Sensors/SensorParams.h"

#include <expat.h>

#include <cctype>
#include <exception>
#include <memory>

#include <boost/lexical_cast.hpp>

#include "Foundation/PercentEncoding.h"

void SensorParamsData::Start( std::string const& name ) {
    m_open.emplace_back( name );
}

void SensorParamsData::Characters( std::string const& text ) {
    if ( !m_open.empty() ) {
        m_open.back().text += text;
    }
}

void SensorParamsData::End( std::string const& name ) {
    if ( m_open.empty() ) {
        throw MismatchedTagError();
    }
    KorvelClientSOAPTagData element = std::move( m_open.back() );
    m_open.pop_back();
    if ( element.tag != name ) {
        throw MismatchedTagError();
    }
    if ( m_open.empty() ) {
        m_root = std::move( element );
    } else {
        std::string const tag = element.tag;
        m_open.back().children[tag].push_back( std::move( element ) );
    }
}

std::string SensorParamsData::GetName() const {
    return m_root.GetElementTextUnescaped( "name" );
}

std::uint32_t SensorParamsData::GetSourceHash() const {
    return boost::lexical_cast<unsigned int>( m_root.GetElementTextUnescaped( "source" ) );
}

namespace {

bool IsValidKey( std::string const& key ) {
    if ( key.size() < 5 || key.compare( 0, 2, "||" ) != 0 ||
         key.compare( key.size() - 2, 2, "||" ) != 0 ) {
        return false;
    }
    for ( std::size_t i = 2; i + 2 < key.size(); ++i ) {
        unsigned char const c = static_cast<unsigned char>( key[i] );
        if ( !( ( c < 128 && std::isalnum( c ) ) || c == '_' ) ) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::vector<SensorParameterValue> SensorParamsData::GetParams() const {
    KorvelClientSOAPTagData const& params = m_root.GetElementTag( "params" );
    auto const found = params.children.find( "param" );
    if ( found == params.children.end() || found->second.empty() ) {
        throw TagNotFound( "param" );
    }
    std::vector<SensorParameterValue> out;
    for ( KorvelClientSOAPTagData const& param : found->second ) {
        std::string const key = param.GetElementTextUnescaped( "name" );
        if ( !IsValidKey( key ) ) {
            throw SensorParamParseError( "InvalidParamName" );
        }
        std::string const value = PercentEncodeString(
            PercentDecodeString( param.GetElementTextUnescaped( "value" ), false ), true );
        out.push_back( SensorParameterValue{ key, value } );
    }
    return out;
}

namespace {

struct ParserDeleter {
    void operator()( XML_Parser parser ) const { XML_ParserFree( parser ); }
};

// Exceptions must not cross expat's C frames: the first is kept and the parse stopped.
struct ParseState {
    XML_Parser parser;
    SensorParamsData data;
    std::exception_ptr failure;
};

template <typename F>
void Guarded( void* user, F f ) {
    auto* state = static_cast<ParseState*>( user );
    if ( state->failure ) {
        return;
    }
    try {
        f( state->data );
    } catch ( ... ) {
        state->failure = std::current_exception();
        XML_StopParser( state->parser, XML_FALSE );
    }
}

void OnStart( void* user, XML_Char const* name, XML_Char const** ) {
    Guarded( user, [&]( SensorParamsData& data ) { data.Start( name ); } );
}

void OnEnd( void* user, XML_Char const* name ) {
    Guarded( user, [&]( SensorParamsData& data ) { data.End( name ); } );
}

void OnCharacters( void* user, XML_Char const* text, int length ) {
    Guarded( user, [&]( SensorParamsData& data ) {
        data.Characters( std::string( text, static_cast<std::size_t>( length ) ) );
    } );
}

}  // namespace

SensorParamsData ParseSensorParams( std::string const& text ) {
    std::unique_ptr<XML_ParserStruct, ParserDeleter> parser( XML_ParserCreateNS( nullptr, ':' ) );
    if ( !parser ) {
        throw std::bad_alloc();
    }
    XML_ParserReset( parser.get(), nullptr );
    ParseState state{ parser.get(), {}, nullptr };
    XML_SetUserData( parser.get(), &state );
    XML_SetParamEntityParsing( parser.get(), XML_PARAM_ENTITY_PARSING_NEVER );
    XML_SetElementHandler( parser.get(), OnStart, OnEnd );
    XML_SetCharacterDataHandler( parser.get(), OnCharacters );
    XML_Status const status =
        XML_Parse( parser.get(), text.data(), static_cast<int>( text.size() ), 1 );
    if ( state.failure ) {
        std::rethrow_exception( state.failure );
    }
    if ( status == XML_STATUS_ERROR ) {
        throw SensorParamParseError( XML_ErrorString( XML_GetErrorCode( parser.get() ) ) );
    }
    return std::move( state.data );
}

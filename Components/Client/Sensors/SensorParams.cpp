// SensorParams.cpp - reading parameterised sensor texts.

#include "Client/Sensors/SensorParams.h"

#include <cctype>
#include <optional>

#include <boost/lexical_cast.hpp>

#include "Client/ExpatElementParser.h"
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

SensorParamsData ParseSensorParams( std::string const& text ) {
    SensorParamsData data;
    if ( std::optional<std::string> const error = ParseElements( text, data, false ) ) {
        throw SensorParamParseError( *error );
    }
    return data;
}

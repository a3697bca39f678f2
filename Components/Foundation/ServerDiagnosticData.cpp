// ServerDiagnosticData.cpp - diagnostic key/value pairs.

#include "Foundation/ServerDiagnosticData.h"

#include <locale>
#include <sstream>

void ServerDiagnosticData::AddKeyValue( std::string const& key, unsigned value ) {
    std::locale global;
    if ( global == std::locale::classic() ) {
        m_entries.emplace_back( key, std::to_string( value ) );
        return;
    }
    std::ostringstream text;
    text.imbue( global );
    text << value;
    m_entries.emplace_back( key, text.str() );
}

void ServerDiagnosticData::AddKeyValue( std::string const& key, std::string const& value ) {
    m_entries.emplace_back( key, value );
}

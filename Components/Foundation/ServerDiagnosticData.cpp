// ServerDiagnosticData.cpp - diagnostic groups of key/value pairs.

#include "Foundation/ServerDiagnosticData.h"

#include "Foundation/TypeToString.h"

ServerDiagnosticData::ServerDiagnosticData( std::string const& name, unsigned int verbosity )
    : m_verbosity( verbosity ), m_name( name ) {}

void ServerDiagnosticData::AddKeyValue( std::string const& key,
                                        std::string const& value,
                                        ValueFormat format ) {
    m_values[key] = { value, format };
}

void ServerDiagnosticData::AddKeyValue( std::string const& key,
                                        char const* value,
                                        ValueFormat format ) {
    m_values[key] = { std::string( value ), format };
}

void ServerDiagnosticData::AddKeyValue( std::string const& key, unsigned int value ) {
    m_values[key] = { TypeToString( value, std::string() ), FormatNumber };
}

void ServerDiagnosticData::AddKeyValue( std::string const& key, unsigned long value ) {
    m_values[key] = { TypeToString( value, std::string() ), FormatNumber };
}

void ServerDiagnosticData::AddKeyValue( std::string const& key, bool value ) {
    m_values[key] = { value ? "true" : "false", FormatBool };
}

void ServerDiagnosticData::AddMessage( std::string const& message ) {
    m_messages.push_back( message );
}

std::vector<std::pair<std::string, std::string>> ServerDiagnosticData::Entries() const {
    std::vector<std::pair<std::string, std::string>> entries;
    entries.reserve( m_values.size() );
    for ( auto const& [key, value] : m_values ) {
        entries.emplace_back( key, value.first );
    }
    return entries;
}

void ServerDiagnosticData::swap( ServerDiagnosticData& other ) noexcept {
    std::swap( m_verbosity, other.m_verbosity );
    m_name.swap( other.m_name );
    m_values.swap( other.m_values );
    m_messages.swap( other.m_messages );
}

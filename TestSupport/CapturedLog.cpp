// CapturedLog.cpp - the capturing log output of the tests.

#include "TestSupport/CapturedLog.h"

CapturedLog::CapturedLog( unsigned threshold )
    : m_previousThreshold( GetDynamicLogThreshold() ), m_previousOutput( GetLogOutput() ) {
    SetLogOutput( this );
    SetDynamicLogThreshold( threshold );
}

CapturedLog::~CapturedLog() {
    SetLogOutput( m_previousOutput );
    SetDynamicLogThreshold( m_previousThreshold );
}

void CapturedLog::Output( std::string& text, unsigned level, LogName name ) {
    std::lock_guard<std::mutex> lock( m_mutex );
    m_statements.push_back( { text, level, name } );
}

std::vector<CapturedStatement> CapturedLog::Statements() const {
    std::lock_guard<std::mutex> lock( m_mutex );
    return m_statements;
}

std::string CapturedLog::AllText() const {
    std::lock_guard<std::mutex> lock( m_mutex );
    std::string all;
    for ( auto const& statement : m_statements ) {
        all += statement.text;
    }
    return all;
}

bool CapturedLog::Contains( std::string const& fragment ) const {
    return AllText().find( fragment ) != std::string::npos;
}

void CapturedLog::Clear() {
    std::lock_guard<std::mutex> lock( m_mutex );
    m_statements.clear();
}

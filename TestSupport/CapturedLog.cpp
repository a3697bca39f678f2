// CapturedLog.cpp - the capturing log output of the tests.

#include "TestSupport/CapturedLog.h"

#include <algorithm>

namespace {

// The process log output while any capture lives. It is never destroyed, and a capture leaves it
// under its lock, so a thread that read the output pointer before a capture ended never writes
// into freed memory: its statement goes to the next capture or to the output from before.
class CaptureRouter : public LogOutput {
public:
    void Output( std::string& text, unsigned level, LogName name ) override {
        std::lock_guard<std::mutex> lock( mutex );
        if ( !captures.empty() ) {
            captures.back()->Output( text, level, name );
        } else if ( before != nullptr ) {
            before->Output( text, level, name );
        }
    }

    std::mutex mutex;
    std::vector<CapturedLog*> captures;
    LogOutput* before = nullptr;
};

CaptureRouter& Router() {
    static CaptureRouter* const router = new CaptureRouter;
    return *router;
}

}  // namespace

CapturedLog::CapturedLog( unsigned threshold )
    : m_previousThreshold( GetDynamicLogThreshold() ), m_previousOutput( GetLogOutput() ) {
    CaptureRouter& router = Router();
    {
        std::lock_guard<std::mutex> lock( router.mutex );
        if ( router.captures.empty() ) {
            router.before = m_previousOutput;
        }
        router.captures.push_back( this );
    }
    SetLogOutput( &router );
    SetDynamicLogThreshold( threshold );
}

CapturedLog::~CapturedLog() {
    CaptureRouter& router = Router();
    LogOutput* before = nullptr;
    bool last = false;
    {
        std::lock_guard<std::mutex> lock( router.mutex );
        router.captures.erase( std::remove( router.captures.begin(), router.captures.end(), this ),
                               router.captures.end() );
        last = router.captures.empty();
        before = router.before;
    }
    if ( last ) {
        SetLogOutput( before );
    }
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

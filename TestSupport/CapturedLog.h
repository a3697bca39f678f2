// CapturedLog.h - captures every log statement made while it lives, for tests of log texts.

#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "Foundation/LogStream.h"

struct CapturedStatement {
    std::string text;
    unsigned level;
    LogName name;
};

// Captures the process log (the newest capture takes statements) and sets the dynamic threshold;
// restores both when destroyed. Safe for statements from any thread, also from threads that
// outlive the capture.
class CapturedLog : public LogOutput {
public:
    explicit CapturedLog( unsigned threshold = 100 );
    ~CapturedLog() override;

    void Output( std::string& text, unsigned level, LogName name ) override;

    std::vector<CapturedStatement> Statements() const;
    // All texts joined, in order.
    std::string AllText() const;
    bool Contains( std::string const& fragment ) const;
    void Clear();

private:
    mutable std::mutex m_mutex;
    std::vector<CapturedStatement> m_statements;
    unsigned m_previousThreshold;
    LogOutput* m_previousOutput;
};

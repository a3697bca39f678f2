// ServerDiagnosticData.h - the key/value pairs a component reports from GetDiagnostics.

#pragma once

#include <string>
#include <utility>
#include <vector>

// Readable keys with their values as text, in the order they were added.
class ServerDiagnosticData {
public:
    // The value's decimal text, grouped as the global locale groups digits.
    void AddKeyValue( std::string const& key, unsigned value );
    void AddKeyValue( std::string const& key, std::string const& value );

    std::vector<std::pair<std::string, std::string>> const& Entries() const { return m_entries; }

private:
    std::vector<std::pair<std::string, std::string>> m_entries;
};

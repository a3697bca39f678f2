// ServerDiagnosticData.h - one named group of diagnostic key/value pairs and messages.

#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

// One component's report from GetDiagnostics: the pairs, kept as text ordered by key (a key at
// most once), each with the way a JSON writer renders it, plus free-text messages that only the
// HTML info page shows. Copyable and swappable so that lists of groups can be sorted.
class ServerDiagnosticData {
public:
    enum ValueFormat : unsigned {
        FormatText = 0,
        FormatNumber = 1,
        FormatBool = 2,
        FormatJSON = 3,
    };

    using Values = std::map<std::string, std::pair<std::string, ValueFormat>>;

    ServerDiagnosticData() = default;
    ServerDiagnosticData( std::string const& name, unsigned int verbosity );

    // Every overload inserts the key or replaces both text and format of the existing entry.
    void AddKeyValue( std::string const& key,
                      std::string const& value,
                      ValueFormat format = FormatText );
    void AddKeyValue( std::string const& key, char const* value, ValueFormat format = FormatText );
    // Plain decimal digits, whatever the global locale, so the JSON form can read them back.
    void AddKeyValue( std::string const& key, unsigned int value );
    void AddKeyValue( std::string const& key, unsigned long value );
    void AddKeyValue( std::string const& key, bool value );

    void AddMessage( std::string const& message );

    unsigned int GetVerbosity() const { return m_verbosity; }

    std::string const& GetName() const { return m_name; }

    Values const& GetValues() const { return m_values; }

    std::vector<std::string> const& GetMessages() const { return m_messages; }

    // Keys with their value texts, in key order.
    std::vector<std::pair<std::string, std::string>> Entries() const;

    void swap( ServerDiagnosticData& other ) noexcept;

private:
    unsigned int m_verbosity = 0;
    std::string m_name;
    Values m_values;
    std::vector<std::string> m_messages;
};

inline void swap( ServerDiagnosticData& a, ServerDiagnosticData& b ) noexcept {
    a.swap( b );
}

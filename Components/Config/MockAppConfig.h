// MockAppConfig.h - a settings store held in memory only.

#pragma once

#include <map>

#include "Config/AppConfig.h"

// Keeps every setting in memory; serves one thread at a time.
class MockAppConfig : public AppConfig {
public:
    MockAppConfig() = default;

    Potential<AppConfigValue> GetValue( std::string const& key ) const override;
    void Remove( std::string const& key ) override;
    std::set<std::string> GetChildKeys( std::string const& parent ) const override;
    std::set<std::string> GetRootKeys() const override;
    void InternalSetString( std::string const& key, std::string const& value ) override;
    void InternalSetProtectedString( std::string const& key,
                                     ProtectedString const& value ) override;
    void InternalSetNumeric( std::string const& key, unsigned int value ) override;

private:
    template <typename F>
    void ForEachKey( F const& f ) const;

    std::map<std::string, std::string> m_strings;
    std::map<std::string, ProtectedString> m_protectedStrings;
    std::map<std::string, unsigned int> m_numbers;
};

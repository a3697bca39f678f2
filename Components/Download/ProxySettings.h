// ProxySettings.h - the HTTP proxy configured in the settings store.

#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Cryptosystem/ZeroingStorage.h"

class AppConfig;

// Read once per transfer. The password is kept in zeroing storage and never logged.
class ProxySettings {
public:
    enum Type { PROXY_NONE = 0, PROXY_BASIC = 1, PROXY_NTLM = 2, PROXY_UNKNOWN = 3 };

    explicit ProxySettings( AppConfig const& config );

    Type GetType() const { return m_type; }

    std::string const& GetHost() const { return m_host; }

    std::uint32_t GetPort() const { return m_port; }

    std::string const& GetUser() const { return m_user; }

    ZeroingBasicString<char> const& GetPass() const { return m_pass; }

    std::vector<std::string> const& GetBypassProxyList() const { return m_bypassList; }

private:
    Type m_type = PROXY_NONE;
    std::string m_host;
    std::uint32_t m_port = 0;
    std::string m_user;
    ZeroingBasicString<char> m_pass;
    std::vector<std::string> m_bypassList;
};

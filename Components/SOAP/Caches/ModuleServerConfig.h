// ModuleServerConfig.h - the module servers that run plug-ins for this server.

#pragma once

#include <cstdint>
#include <string>
#include <vector>

class AppConfig;
class ThreadModel;

// The module servers named in the role's settings. None is configured yet, so plug-in requests
// have no module server to reach.
class ModuleServerConfig {
public:
    struct ModuleServer {
        std::string host;
        std::uint16_t port = 0;
    };

    ModuleServerConfig( AppConfig& config, ThreadModel& threadModel );

    std::vector<ModuleServer> GetModuleServers() const { return {}; }
};

// KeyLoaderSettings.h - key descriptions and the PKCS#11 module settings read from the settings
// store, for the key loader (which, below the settings store, takes plain values).

#pragma once

#include <string>

#include "Cryptosystem/KeyLoader.h"

class AppConfig;

// The key named by the settings <prefix>Path (default: the default path) and
// <prefix>PasswordFile (default: none).
class AppConfigKeyLoadSpec : public KeyLoadSpec {
public:
    AppConfigKeyLoadSpec( AppConfig const& config,
                          std::string const& prefix,
                          std::string const& defaultPath );

private:
    struct Settings {
        std::string path;
        std::string passwordFile;
    };

    explicit AppConfigKeyLoadSpec( Settings const& settings );
    static Settings Read( AppConfig const& config,
                          std::string const& prefix,
                          std::string const& defaultPath );
};

// Enables token keys in the loader from HSMModulePath, HSMEnginePath and HSMUserType; an empty
// HSMModulePath changes nothing. May be called again; an engine already made stays.
void SetPKCS11ConfigFromAppConfig( KeyLoader& loader, AppConfig const& config );

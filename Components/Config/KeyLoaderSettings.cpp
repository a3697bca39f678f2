// KeyLoaderSettings.cpp - key descriptions and the PKCS#11 module settings read from the settings
// store.

#include "Config/KeyLoaderSettings.h"

#include <sstream>

#include "Config/AppConfig.h"
#include "Foundation/LogStream.h"

AppConfigKeyLoadSpec::AppConfigKeyLoadSpec( AppConfig const& config,
                                            std::string const& prefix,
                                            std::string const& defaultPath )
    : AppConfigKeyLoadSpec( Read( config, prefix, defaultPath ) ) {}

AppConfigKeyLoadSpec::AppConfigKeyLoadSpec( Settings const& settings )
    : KeyLoadSpec( settings.path, settings.passwordFile ) {}

AppConfigKeyLoadSpec::Settings AppConfigKeyLoadSpec::Read( AppConfig const& config,
                                                           std::string const& prefix,
                                                           std::string const& defaultPath ) {
    Settings settings;
    std::string const passwordKey = prefix + "PasswordFile";
    KORVEL_LOG( 40, "Attempting to load key password file location from setting " << passwordKey );
    settings.passwordFile = config.GetStringOr( passwordKey, "" );
    std::string const pathKey = prefix + "Path";
    KORVEL_LOG( 40, "Attempting to load key from setting " << pathKey );
    settings.path = config.GetStringOr( pathKey, defaultPath );
    return settings;
}

void SetPKCS11ConfigFromAppConfig( KeyLoader& loader, AppConfig const& config ) {
    std::string const modulePath = config.GetStringOr( "HSMModulePath", "" );
    if ( modulePath.empty() ) {
        KORVEL_LOG( 40, "Disabling HSM support, appConfig key HSMModulePath is empty." );
        return;
    }
    KORVEL_LOG( 40, "Enabling HSM support, appConfig key HSMModulePath = " << modulePath );
    loader.SetPKCS11ModulePath( modulePath );

    std::string const enginePath = config.GetStringOr( "HSMEnginePath", "" );
    if ( !enginePath.empty() ) {
        KORVEL_LOG(
            40, "Using user-specified PKCS11Engine, appConfig key HSMEnginePath = " << enginePath );
        loader.SetPKCS11EnginePath( enginePath );
    } else {
        KORVEL_LOG( 40, "Using built-in PKCS11Engine, appConfig key HSMEnginePath is empty." );
    }

    unsigned const userType = config.GetNumericOr( "HSMUserType", 0 );
    if ( userType != 0 ) {
        std::ostringstream hex;
        hex << std::hex << userType;
        KORVEL_LOG( 40, "Using custom HSM user type from setting HSMUserType: 0x" << hex.str() );
        loader.SetPKCS11UserType( true, userType );
    } else {
        KORVEL_LOG( 40, "No custom HSM user type specified (setting HSMUserType), using default." );
        loader.SetPKCS11UserType( false, 0 );
    }
}

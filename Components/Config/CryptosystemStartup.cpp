// CryptosystemStartup.cpp - starting the process-wide cryptosystem as the settings ask.

#include "Config/CryptosystemStartup.h"

#include "Config/AppConfig.h"
#include "Cryptosystem/KorvelCryptosystemStartup.h"
#include "Foundation/ExecutableInfo.h"

bool InitializeCryptosystemPerhapsWithFIPS( AppConfig const& config,
                                            std::string const& logFileName ) {
    bool fipsMode = config.GetBoolOr( "FIPSMode", false );
    if ( !fipsMode ) {
        return InitializeCryptosystemNoFIPS();
    }
    return InitializeCryptosystemPerhapsWithFIPS(
        true, ExecutableInfo::GetExecutableFolderPath() + "/" + logFileName );
}

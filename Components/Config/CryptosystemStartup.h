// CryptosystemStartup.h - starting the process-wide cryptosystem as the settings ask.

#pragma once

#include <string>

class AppConfig;

// Reads FIPSMode (default false) and starts the cryptosystem with or without FIPS; the FIPS start
// writes to the log file of that name in the executable's folder (main passes "fips.log"). Lives
// with the settings store, which stands on the cryptosystem for its protected values.
bool InitializeCryptosystemPerhapsWithFIPS( AppConfig const& config,
                                            std::string const& logFileName );

// ServerRunLoop.cpp - the server's run body and its maintenance loop.

#include "Server/Core/ServerRunLoop.h"

#include "Config/ClientSettings.h"
#include "Foundation/NumericConversion.h"

namespace {

constexpr unsigned kDefaultNetworkResetSeconds = 86400;

}  // namespace

TimeDifference GetNetworkResetInterval( ClientSettings const& settings ) {
    unsigned const seconds =
        settings.GetNumericValue( "network_reset_interval", kDefaultNetworkResetSeconds );
    return TimeDifference( seconds == 0 ? kDefaultNetworkResetSeconds : seconds );
}

unsigned int GetNetworkResetIntervalPart( ClientSettings const& settings, unsigned int divisor ) {
    return Nearby<unsigned int>( GetNetworkResetInterval( settings ).Seconds() / divisor );
}

unsigned int GetNumberOfProcessors() {
    return 10;
}

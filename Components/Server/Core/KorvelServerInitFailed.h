// KorvelServerInitFailed.h - the failure of a server start-up step that cannot complete.

#pragma once

#include <string>

#include "Foundation/Exceptions.h"

class KorvelServerInitFailed : public DetailedException {
public:
    explicit KorvelServerInitFailed( std::string const& detail )
        : DetailedException( "KorvelServerInitFailed: Starting the Korvel server failed. " + detail ) {}
};

// SQLNetConfigIdentityStandIn.cpp - the identity checks and last-report queue of a registration
// until they are built: nothing is queued and no collision is found.

#include "Server/Registration/SQLNetConfig.h"

std::string SQLNetConfig::UpdateWriteDatabaseBuffer( RequestNetConfigMessage const& request,
                                                     MessageEndpoint&,
                                                     AbsoluteTime ) {
    return request.hostName;
}

bool SQLNetConfig::DoBadComputerID( AbsoluteTime,
                                    RequestNetConfigMessage const&,
                                    MessageEndpoint&,
                                    StopInterface*,
                                    std::string const& ) {
    return false;
}

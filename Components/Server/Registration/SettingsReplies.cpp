// SettingsReplies.cpp - the client settings and the value system sent to a registering agent.

#include "Server/Registration/SQLNetConfig.h"

bool SQLNetConfig::DoSettings( AbsoluteTime,
                               RequestNetConfigMessage const&,
                               MessageEndpoint&,
                               StopInterface*,
                               std::string const& ) {
    return false;
}

bool SQLNetConfig::DoValueSystem( AbsoluteTime,
                                  RequestNetConfigMessage const&,
                                  MessageEndpoint&,
                                  StopInterface*,
                                  std::string const&,
                                  std::string const& ) {
    return false;
}

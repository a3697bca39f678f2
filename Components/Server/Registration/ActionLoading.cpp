// ActionLoading.cpp - the action loader: active actions and action stops built into kept signed
// messages.

#include "Server/Registration/SQLNetConfig.h"

void SQLNetConfig::DoLoadActions( StopInterface& ) {}

bool SQLNetConfig::GetActionsDirtyFlag( SAConnection& ) {
    return false;
}

bool SQLNetConfig::DoActions( AbsoluteTime,
                              RequestNetConfigMessage const&,
                              MessageEndpoint&,
                              StopInterface*,
                              std::string const&,
                              std::set<unsigned> const&,
                              unsigned ) {
    return false;
}

bool SQLNetConfig::DoActionStops( AbsoluteTime,
                                  RequestNetConfigMessage const&,
                                  MessageEndpoint&,
                                  StopInterface*,
                                  std::string const&,
                                  std::set<unsigned> const&,
                                  unsigned ) {
    return false;
}

// LowestActiveIds.cpp - the signed lowest-active-id settings, kept per kind and id.

#include "Server/Registration/SQLNetConfig.h"

void SQLNetConfig::UpdateLowestIDBlocks( unsigned, unsigned, WhichLowestID ) {}

bool SQLNetConfig::DoLowestID( AbsoluteTime,
                               RequestNetConfigMessage const&,
                               MessageEndpoint&,
                               StopInterface*,
                               std::string const&,
                               unsigned,
                               WhichLowestID,
                               unsigned ) {
    return false;
}

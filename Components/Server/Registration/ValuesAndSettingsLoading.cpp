// ValuesAndSettingsLoading.cpp - the value system, the client and hub settings and the content
// keys, copied from the pusher and kept as signed blocks that follow changes only.

#include "Server/Registration/SQLNetConfig.h"

void SQLNetConfig::DoLoadValuesAndSettings( StopInterface& ) {}

bool SQLNetConfig::GetSettingsDirtyFlag() {
    return false;
}

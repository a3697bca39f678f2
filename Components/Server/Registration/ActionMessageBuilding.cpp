// ActionMessageBuilding.cpp - the signed parts of actions and action stops as agents receive
// them, built from the loaded rows, the package tables and the active group tree.

#include "Server/Registration/SQLNetConfig.h"

ActionStopMessageSigned SQLNetConfig::MakeActionStopMessage( ActionStopData const& stop ) {
    return ActionStopMessageSigned( stop.id, stop.actionId, stop.expiration );
}

// AlwaysSendSensors.cpp - the process-wide always-send-sensors flag.

#include "Server/Registration/AlwaysSendSensors.h"

#include <atomic>

namespace {

std::atomic<unsigned> alwaysSendSensors{ 0 };

}  // namespace

void SetAlwaysSendSensorsFlag( unsigned flag ) {
    alwaysSendSensors.store( flag );
}

unsigned GetAlwaysSendSensorsFlag() {
    return alwaysSendSensors.load();
}

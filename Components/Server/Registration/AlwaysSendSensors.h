// AlwaysSendSensors.h - the process-wide flag by which the registration service sends the
// sensors to every agent, whether or not they changed.

#pragma once

// Set by the run loop at each configuration refresh from the setting AlwaysSendSensors; read by
// the registration service on any thread.
void SetAlwaysSendSensorsFlag( unsigned flag );
unsigned GetAlwaysSendSensorsFlag();

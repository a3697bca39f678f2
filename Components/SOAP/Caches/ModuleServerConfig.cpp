// ModuleServerConfig.cpp - the module servers of the role's settings.

#include "SOAP/Caches/ModuleServerConfig.h"

ModuleServerConfig::ModuleServerConfig( AppConfig&, ThreadModel& ) {}

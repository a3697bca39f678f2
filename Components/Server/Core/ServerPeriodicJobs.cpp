// ServerPeriodicJobs.cpp - the server's named periodic jobs.

#include "Server/Core/ServerPeriodicJobs.h"

void RegisterServerPeriodicJobs( PeriodicJobCollection&,
                                 ClientSettingsCollection&,
                                 ClientSettings&,
                                 KorvelServer&,
                                 MessageReflector& ) {}

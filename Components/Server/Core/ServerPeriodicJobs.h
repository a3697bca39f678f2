// ServerPeriodicJobs.h - the server's named periodic jobs and the settings that time them.

#pragma once

class ClientSettings;
class ClientSettingsCollection;
class KorvelServer;
class MessageReflector;
class PeriodicJobCollection;

// Registers every periodic job of the running server into jobs, in their fixed order, with the
// getters of their settings made in settings (which must outlive jobs). Nothing is started here:
// the run loop's configuration refresh starts them. serverSettings is the server's own copy of
// its settings behind settings.
void RegisterServerPeriodicJobs( PeriodicJobCollection& jobs,
                                 ClientSettingsCollection& settings,
                                 ClientSettings& serverSettings,
                                 KorvelServer& server,
                                 MessageReflector& reflector );

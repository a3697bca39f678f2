// ServerPeriodicJobs.h - the server's named periodic jobs and the settings that time them.

#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Config/GetterFunc.h"
#include "Runtime/CronSchedule.h"
#include "Runtime/PeriodicJobThread.h"
#include "Runtime/TimeDifference.h"

class ClientSettings;
class ClientSettingsCollection;
class KorvelServer;
class KorvelServerImpl;
class MessageReflector;
class PeriodicJobCollection;

// How a job is timed: a fixed interval, an interval getter, an interval getter while this server
// holds the cluster baton, or a weekly schedule.
enum class ServerJobKind { Constant, Fixed, Baton, Scheduled };

// One job before it is added to a collection. The getters belong to the settings collection.
struct ServerJobSpec {
    std::string name;
    ServerJobKind kind = ServerJobKind::Fixed;
    // Constant jobs.
    TimeDifference constantInterval;
    // Fixed and baton jobs.
    GetterFunc<TimeDifference> const* interval = nullptr;
    // Scheduled jobs.
    std::optional<CronScheduleGetter> schedule;
    PeriodicJobThread::JobFunction work;
};

// The getters bound into the jobs' work besides their intervals, made in one settings
// collection. Defaults chain: min_force_registrations_per_second defaults to
// registrations_per_second, the iso variants to the plain ones, and the garbage collector's age
// and interval to a half and an eighth of the network reset interval.
struct ServerJobSettings {
    GetterFunc<std::string> const* isolatedSubnetsPath = nullptr;
    GetterFunc<std::string> const* separatedSubnetsPath = nullptr;
    GetterFunc<unsigned> const* registrationsPerSecond = nullptr;
    GetterFunc<unsigned> const* minForceRegistrationsPerSecond = nullptr;
    GetterFunc<unsigned> const* isoMinForceRegistrationsPerSecond = nullptr;
    GetterFunc<unsigned> const* minForceRegistrationInterval = nullptr;
    GetterFunc<TimeDifference> const* isoMinForceRegistrationInterval = nullptr;
    GetterFunc<unsigned> const* actionSchedulerActionLimit = nullptr;
    GetterFunc<TimeDifference> const* garbageCollectionAge = nullptr;
    GetterFunc<TimeDifference> const* garbageCollectionInterval = nullptr;
    GetterFunc<TimeDifference> const* exportFileMaxAge = nullptr;
    GetterFunc<TimeDifference> const* cleanDownloadCatalogGracePeriod = nullptr;
    GetterFunc<TimeDifference> const* cleanPackagesGracePeriod = nullptr;
    std::optional<CronScheduleGetter> cleanDownloadCatalogSchedule;
};

// Makes the getters in settings over serverSettings (the object behind settings); the two
// subnet-file paths default to files in configFolder. A job thread reads a text getter as one
// whole copy, also while the owner's thread refreshes it.
ServerJobSettings MakeServerJobSettings( ClientSettingsCollection& settings,
                                         ClientSettings& serverSettings,
                                         std::string const& configFolder );

// Every job of the running server in its fixed order, with its interval getters made in
// settings; values that are fixed for the run (this server's name, the HTTP folder, the age of
// diagnostics files, the number of chunk-request jobs) are read here.
std::vector<ServerJobSpec> MakeServerPeriodicJobs( ClientSettingsCollection& settings,
                                                   ClientSettings& serverSettings,
                                                   KorvelServer& server,
                                                   MessageReflector& reflector );
// The same from the implementation object, for code that holds it rather than the facade.
std::vector<ServerJobSpec> MakeServerPeriodicJobs( ClientSettingsCollection& settings,
                                                   ClientSettings& serverSettings,
                                                   KorvelServerImpl& server,
                                                   MessageReflector& reflector );

// Adds the jobs in order; none is started.
void AddServerPeriodicJobs( PeriodicJobCollection& jobs, std::vector<ServerJobSpec> specs );

// Registers every periodic job of the running server into jobs, in their fixed order, with the
// getters of their settings made in settings (which must outlive jobs). Nothing is started here:
// the run loop's configuration refresh starts them. serverSettings is the server's own copy of
// its settings behind settings.
void RegisterServerPeriodicJobs( PeriodicJobCollection& jobs,
                                 ClientSettingsCollection& settings,
                                 ClientSettings& serverSettings,
                                 KorvelServer& server,
                                 MessageReflector& reflector );

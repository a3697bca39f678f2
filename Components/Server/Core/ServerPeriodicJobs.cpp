// ServerPeriodicJobs.cpp - the server's named periodic jobs.

#include "Server/Core/ServerPeriodicJobs.h"

#include <functional>
#include <utility>

#include "Config/ClientSettings.h"
#include "Logging/DiagnosticsJSON.h"
#include "Logging/ServerDiagnostics.h"
#include "Network/IOCPStreamPump.h"
#include "Runtime/Clock.h"
#include "Runtime/PeriodicJobCollection.h"
#include "Server/Archive/QuestionResultsArchiver.h"
#include "SOAP/Server/SOAPServer.h"
#include "Server/Core/DatabaseCleaner.h"
#include "Server/Core/KorvelServer.h"
#include "Server/Core/KorvelServerImpl.h"
#include "Server/Core/MessageReflector.h"
#include "Server/Core/ServerComponentFactory.h"
#include "Server/Core/ServerRunLoop.h"
#include "Server/Database/SQLControlMessagePusher.h"
#include "Server/FileChunks/DownloadCatalogCleaner.h"
#include "Server/FileChunks/PackageCleaner.h"
#include "Server/FileChunks/RequestFileChunksHandler.h"
#include "Server/FileChunks/ServerPackageManager.h"
#include "Server/Registration/SQLNetConfig.h"
#include "Server/Results/SQLQueryMessage.h"
#include "Server/SensorStats/ServerSensorStats.h"
#include "Server/Settings/SettingsCache.h"
#include "Server/Strings/SQLStringHashes.h"
#include "Topology/NetworkConfig.h"

namespace {

TimeDifference const kMillisecond( 0.001 );
TimeDifference const kSecond( 1 );
TimeDifference const kMinute( 60 );
TimeDifference const kHour( 3600 );
TimeDifference const kDay( 86400 );

using Work = PeriodicJobThread::JobFunction;

// Appends specs in order, making each job's interval getter as it goes.
class JobList {
public:
    explicit JobList( ClientSettingsCollection& settings ) : m_settings( settings ) {}

    void Constant( std::string const& name, TimeDifference interval, Work work ) {
        ServerJobSpec spec = Spec( name, ServerJobKind::Constant, std::move( work ) );
        spec.constantInterval = interval;
        m_specs.push_back( std::move( spec ) );
    }

    void Fixed( std::string const& name, GetterFunc<TimeDifference> const& interval, Work work ) {
        Timed( name, ServerJobKind::Fixed, interval, std::move( work ) );
    }

    void Fixed( std::string const& name,
                std::string const& key,
                TimeDifference unit,
                unsigned defaultCount,
                Work work ) {
        Fixed( name, *m_settings.MakeGetter( key, unit, defaultCount ), std::move( work ) );
    }

    void Baton( std::string const& name,
                std::string const& key,
                TimeDifference unit,
                unsigned defaultCount,
                Work work ) {
        Timed( name, ServerJobKind::Baton, *m_settings.MakeGetter( key, unit, defaultCount ),
               std::move( work ) );
    }

    void Scheduled( std::string const& name, CronScheduleGetter const& schedule, Work work ) {
        ServerJobSpec spec = Spec( name, ServerJobKind::Scheduled, std::move( work ) );
        spec.schedule = schedule;
        m_specs.push_back( std::move( spec ) );
    }

    std::vector<ServerJobSpec> Take() { return std::move( m_specs ); }

private:
    static ServerJobSpec Spec( std::string const& name, ServerJobKind kind, Work work ) {
        ServerJobSpec spec;
        spec.name = name;
        spec.kind = kind;
        spec.work = std::move( work );
        return spec;
    }

    void Timed( std::string const& name,
                ServerJobKind kind,
                GetterFunc<TimeDifference> const& interval,
                Work work ) {
        ServerJobSpec spec = Spec( name, kind, std::move( work ) );
        spec.interval = &interval;
        m_specs.push_back( std::move( spec ) );
    }

    ClientSettingsCollection& m_settings;
    std::vector<ServerJobSpec> m_specs;
};

// KorvelServer and KorvelServerImpl hand out the same components under the same names.
template <typename Server>
std::vector<ServerJobSpec> MakeJobs( ClientSettingsCollection& settings,
                                     ClientSettings& serverSettings,
                                     Server& server,
                                     MessageReflector& reflector ) {
    ServerJobSettings const bound =
        MakeServerJobSettings( settings, serverSettings, server.GetConfigFolderPath() );
    Clock& clock = server.GetClock();
    NetworkConfig& netConfig = server.GetNetConfig();
    SQLControlMessagePusher& pusher = server.GetPusher();
    SQLQueryMessage& results = server.GetQueryMsgHandler();
    SQLStringHashes& strings = server.GetStringCache();
    SQLNetConfig& registration = server.GetSqlNetConfig();
    QuestionParser& parser = server.GetQuestionParser();
    SOAPServer& soap = server.GetSOAPServer();
    ServerDiagnostics& diagnostics = server.GetServerDiagnostics();
    QuestionResultsArchiver& archiver = server.GetQuestionResultsArchiver();
    ActionScheduler& actions = server.GetActionScheduler();
    DatabaseCleaner& cleaner = server.GetDatabaseCleaner();
    DatabaseConnectionPool& pool = server.GetDatabaseConnectionPool();
    RequestFileChunksHandler& chunks = server.GetRequestFileChunksHandler();
    LdapSynchronizer& ldap = server.GetLdapSynchronizer();
    ServerSensorStats& sensorStats = server.GetServerSensorStats();

    // Fixed for the run.
    std::string const serverName = netConfig.serverName.Get();
    std::string const httpFolder = soap.GetHTTPPath();
    std::string const diagnosticsFolder = soap.GetExportPath();
    TimeDifference const diagnosticsMaxAge = GetGlobalSettingsCache().GetTimeDifferenceSettingValue(
        "info_export_max_age_days", 7, kDay );
    unsigned const throttleCount = chunks.GetThrottleCount();
    unsigned const chunkJobCount = throttleCount == 0 ? 1 : throttleCount;

    JobList jobs( settings );
    jobs.Fixed(
        "checkBatonThread", "check_baton_interval", kSecond, 60,
        [&pusher, &netConfig]( StopInterface& stop ) { pusher.CheckBaton( netConfig, stop ); } );
    jobs.Fixed( "reportClusterThread", "send_batch_interval", kSecond, 1,
                [&results, serverName]( StopInterface& stop ) {
                    results.DoSendClusterBatch( serverName, stop );
                } );
    jobs.Fixed( "reportBatchThread", "process_cache_batch_interval", kSecond, 1,
                [&results]( StopInterface& stop ) { results.DoProcessCacheBatch( stop ); } );
    jobs.Fixed( "stringClusterThread", "send_string_batch_interval", kSecond, 1,
                [&strings, serverName]( StopInterface& stop ) {
                    strings.DoSendClusterBatch( serverName, stop );
                } );
    jobs.Fixed( "registrationClusterThread", "send_registration_batch_interval", kSecond, 1,
                [&registration, serverName]( StopInterface& stop ) {
                    registration.DoSendClusterBatch( serverName, stop );
                } );
    jobs.Fixed( "pusherThread", "push_contol_interval", kSecond, 7,
                [&pusher]( StopInterface& stop ) { pusher.PushControlMessages( false, stop ); } );
    jobs.Fixed( "parsingJobsThread", "parsing_job_interval", kSecond, 1,
                [&parser]( StopInterface& stop ) { parser.CheckForStringUpdates( stop ); } );
    GetterFunc<std::string> const& isolatedPath = *bound.isolatedSubnetsPath;
    jobs.Fixed( "isoSubnetsThread", "load_isolated_subnets_interval", kSecond, 60,
                [&netConfig, &isolatedPath]( StopInterface& stop ) {
                    netConfig.LoadIsolatedSubnetsCallback( isolatedPath, stop );
                } );
    GetterFunc<std::string> const& separatedPath = *bound.separatedSubnetsPath;
    jobs.Fixed( "sepSubnetsThread", "load_separated_subnets_interval", kSecond, 60,
                [&netConfig, &separatedPath]( StopInterface& stop ) {
                    netConfig.LoadSeparatedSubnetsCallback( separatedPath, stop );
                } );
    jobs.Fixed( "stringRefreshThread", "string_cache_refresh_interval", kSecond, 1,
                [&strings]( StopInterface& stop ) { strings.RunStringRefresh( stop ); } );
    jobs.Fixed( "stringFlushAndSwapThread", "string_flush_and_swap_interval", kSecond, 1,
                [&strings]( StopInterface& stop ) { strings.RunFlushAndSwap( stop ); } );
    jobs.Fixed( "actionHistoryRefreshThread", "action_history_refresh_interval", kSecond, 10,
                [&soap]( StopInterface& stop ) { soap.RunActionHistoryCacheRefresh( stop ); } );
    jobs.Fixed( "requestCacheCleanThread", "soap_request_cache_cleanup_interval", kSecond, 10,
                [&soap]( StopInterface& stop ) { soap.RunRequestCacheCleanup( stop ); } );
    jobs.Fixed( "userRefreshThread", "soap_user_refresh_interval", kSecond, 10,
                [&soap]( StopInterface& stop ) { soap.RunUserCacheRefresh( stop ); } );
    jobs.Fixed( "authRefreshThread", "soap_auth_refresh_interval", kSecond, 10,
                [&soap]( StopInterface& stop ) { soap.RunAuthenticatorRefresh( stop ); } );
    jobs.Fixed( "savedActionRefreshThread", "soap_saved_action_refresh_interval", kSecond, 10,
                [&soap]( StopInterface& stop ) { soap.RunSavedActionCacheRefresh( stop ); } );
    jobs.Fixed( "systemStatusSaveThread", "soap_system_status_save_interval", kSecond, 300,
                [&soap]( StopInterface& stop ) { soap.RunSystemStatusSave( stop ); } );
    jobs.Fixed( "serverDiagRefreshThread", "server_diag_refresh_interval", kSecond, 60,
                [&diagnostics]( StopInterface& stop ) { diagnostics.Refresh( stop ); } );
    jobs.Fixed( "WriteInfoToDiskThread", "info_export_interval_minutes", kMinute, 60,
                [&diagnostics, diagnosticsFolder, diagnosticsMaxAge]( StopInterface& stop ) {
                    diagnostics.WriteDiagnosticDataToDisk( stop, diagnosticsFolder, "json",
                                                           diagnosticsMaxAge,
                                                           SerializeServerDiagnosticsAsJSON );
                } );
    GetterFunc<TimeDifference> const& isoInterval = *bound.isoMinForceRegistrationInterval;
    GetterFunc<unsigned> const& isoCount = *bound.isoMinForceRegistrationsPerSecond;
    jobs.Fixed( "sendIsoThread", "launch_isolated_interval", kSecond, 1,
                [&reflector, &netConfig, &isoInterval, &isoCount]( StopInterface& stop ) {
                    reflector.SendIsolatedCallback( netConfig, isoInterval, isoCount, stop );
                } );
    GetterFunc<unsigned> const& keepAliveInterval = *bound.minForceRegistrationInterval;
    GetterFunc<unsigned> const& keepAliveCount = *bound.minForceRegistrationsPerSecond;
    jobs.Fixed(
        "sendKeepAliveThread", "launch_keep_alive_interval", kSecond, 1,
        [&reflector, &netConfig, &keepAliveInterval, &keepAliveCount]( StopInterface& stop ) {
            reflector.SendKeepAlivesCallback( netConfig, keepAliveInterval, keepAliveCount, stop );
        } );
    jobs.Baton( "archiveThread", "launch_archive_interval", kSecond, 15,
                [&archiver]( StopInterface& stop ) { archiver.ArchiveNow( stop ); } );
    GetterFunc<unsigned> const& actionLimit = *bound.actionSchedulerActionLimit;
    jobs.Baton( "actionThread", "launch_action_scheduler_interval", kSecond, 10,
                [&actions, &actionLimit]( StopInterface& stop ) {
                    actions.ScheduleActionsNowCallback( actionLimit, stop );
                } );
    jobs.Baton( "purgeDataFromDatabaseThread", "clean_database_hour", kHour, 24,
                [&cleaner, &pool]( StopInterface& stop ) {
                    cleaner.RunDatabaseCleanerWorker( pool, stop );
                } );
    jobs.Baton( "cleanDatabaseThread", "clean_database_interval", kSecond, 3600,
                [&cleaner, &pool]( StopInterface& stop ) {
                    cleaner.RunCleanDatabaseProcedureWorker( pool, stop );
                } );
    jobs.Fixed( "saveResultsThread", "save_result_cache_interval", kSecond, 3600,
                [&results]( StopInterface& stop ) { results.SaveResultCache( stop ); } );
    jobs.Fixed( "cleanResultsThread", "clean_result_cache_interval", kSecond, 600,
                [&results]( StopInterface& stop ) { results.DoCleanResultCache( stop ); } );
    jobs.Fixed( "packageThread", "launch_load_package_files_interval", kSecond, 10,
                [&chunks, &netConfig]( StopInterface& stop ) {
                    chunks.LoadPackageFilesCallback( netConfig, stop );
                } );
    jobs.Fixed( "packageCheckThread", "launch_check_package_files_interval", kSecond, 3600,
                [&chunks, &netConfig]( StopInterface& stop ) {
                    chunks.CheckPackageFilesCallback( netConfig, stop );
                } );
    for ( unsigned index = 0; index < chunkJobCount; ++index ) {
        jobs.Fixed( "processChunkRequestsThread" + std::to_string( index ),
                    "process_chunk_requests_interval_in_ms", kMillisecond, 10,
                    [&chunks, index]( StopInterface& stop ) {
                        chunks.ProcessChunkRequests( index, stop );
                    } );
    }
    std::function<TimeDifference()> const garbageAge = std::cref( *bound.garbageCollectionAge );
    jobs.Fixed( "garbageThread", *bound.garbageCollectionInterval,
                [&clock, garbageAge]( StopInterface& stop ) {
                    DoCollectStreamPumpGarbageCallback( clock, garbageAge, stop );
                } );
    jobs.Constant( "loadQuestionsThread", kSecond, [&registration]( StopInterface& stop ) {
        registration.RunLoadQuestions( stop );
    } );
    jobs.Constant( "loadActionsThread", kSecond, [&registration]( StopInterface& stop ) {
        registration.RunLoadActions( stop );
    } );
    jobs.Constant( "loadStringRetriesThread", kSecond, [&registration]( StopInterface& stop ) {
        registration.RunLoadStringRetries( stop );
    } );
    jobs.Constant( "loadSensorsThread", kSecond, [&registration]( StopInterface& stop ) {
        registration.RunLoadSensors( stop );
    } );
    jobs.Constant( "loadPackagesThread", kSecond, [&registration]( StopInterface& stop ) {
        registration.RunLoadPackages( stop );
    } );
    jobs.Constant( "loadValuesAndSettingsThread", kSecond, [&registration]( StopInterface& stop ) {
        registration.RunLoadValuesAndSettings( stop );
    } );
    jobs.Fixed(
        "updateDirtyFlagsThread", "update_dirty_flags_interval", kSecond, 1,
        [&registration]( StopInterface& stop ) { registration.RunUpdateDirtyFlags( stop ); } );
    jobs.Fixed( "loadConfigThread", "load_network_config_interval", kSecond, 60,
                [&registration]( StopInterface& stop ) { registration.RunLoadConfig( stop ); } );
    jobs.Fixed(
        "loadAutoUpdateThread", "load_auto_update_interval", kSecond, 67,
        [&registration]( StopInterface& stop ) { registration.RunLoadAutoUpdate( stop ); } );
    jobs.Fixed(
        "writeDatabaseBufferThread", "write_network_config_interval", kSecond, 10,
        [&registration]( StopInterface& stop ) { registration.RunWriteDatabaseBuffer( stop ); } );
    jobs.Fixed( "consoleSettingsThread", "console_settings_refresh_minutes", kMinute, 1,
                [&soap]( StopInterface& stop ) { soap.UpdateConsoleSettings( stop ); } );
    jobs.Fixed( "updatePreviewSensorsThread", "update_preview_sensors_minutes", kMinute, 1,
                [&soap]( StopInterface& stop ) { soap.UpdatePreviewSensors( stop ); } );
    GetterFunc<TimeDifference> const& exportMaxAge = *bound.exportFileMaxAge;
    jobs.Fixed( "exportFolderCleanThread", "clean_export_folder_minutes", kMinute, 10,
                [&soap, &clock, &exportMaxAge]( StopInterface& stop ) {
                    CleanExportFolder( soap, clock, exportMaxAge, stop );
                } );
    jobs.Baton( "ldapSynchronizeUsersAndGroupsThread", "ldap_synchronize_users_and_groups_minutes",
                kMinute, 5, [&ldap]( StopInterface& ) { ldap.SynchronizeUsersAndGroups(); } );
    jobs.Baton( "updateModuleImpliedPrivilegesThread", "update_module_implied_privileges_seconds",
                kSecond, 60, [&soap, &pool, httpFolder]( StopInterface& ) {
                    UpdateModuleImpliedPrivilegesWorker( soap, pool, httpFolder );
                } );
    jobs.Fixed(
        "createSensorStatsThread", "create_sensor_stats_interval", kMinute, 1,
        [&sensorStats]( StopInterface& ) { sensorStats.PeriodicCreateAndFetchMessages(); } );
    jobs.Fixed( "processSensorStatsThread", "process_sensor_stats_interval", kSecond, 10,
                [&sensorStats]( StopInterface& ) { sensorStats.PeriodicProcessResponses(); } );
    GetterFunc<TimeDifference> const& catalogGrace = *bound.cleanDownloadCatalogGracePeriod;
    // The cleaners see the packages in the database until the API's package cache takes that
    // role; the API server's hook is still told of each run.
    jobs.Scheduled( "cleanDownloadCatalogThread", *bound.cleanDownloadCatalogSchedule,
                    [&soap, &chunks, &clock, &catalogGrace, &pool]( StopInterface& stop ) {
                        RunDownloadCatalogCleaner( soap.GetPackageCache(), chunks, clock,
                                                   catalogGrace, stop );
                        DatabasePackageManager packages( pool );
                        RunDownloadCatalogCleaner( static_cast<ServerPackageManager&>( packages ),
                                                   static_cast<ServerDownloadsManager&>( chunks ),
                                                   clock, catalogGrace, stop );
                    } );
    GetterFunc<TimeDifference> const& packagesGrace = *bound.cleanPackagesGracePeriod;
    jobs.Baton( "cleanPackagesThread", "clean_packages_hours", kHour, 24,
                [&pool, &soap, &packagesGrace, &clock]( StopInterface& stop ) {
                    RunPackageCleaner( pool, soap.GetPackageCache(), packagesGrace, clock, stop );
                    DatabasePackageManager packages( pool );
                    RunPackageCleaner( pool, static_cast<ServerPackageManager&>( packages ),
                                       packagesGrace, clock, stop );
                } );
    return jobs.Take();
}

}  // namespace

ServerJobSettings MakeServerJobSettings( ClientSettingsCollection& settings,
                                         ClientSettings& serverSettings,
                                         std::string const& configFolder ) {
    ServerJobSettings made;
    // The cached text getters hand each reader a copy taken under their lock, so a job thread
    // never sees a path half replaced by a refresh.
    made.isolatedSubnetsPath =
        settings.MakeGetter( "isolated_subnets_path", configFolder + "/IsolatedSubnets.txt" );
    made.separatedSubnetsPath =
        settings.MakeGetter( "separated_subnets_path", configFolder + "/SeparatedSubnets.txt" );
    // Each default getter is made before the getters that take their default from it, and a
    // refresh renews them in the order made.
    made.registrationsPerSecond = settings.MakeGetter( "registrations_per_second", 10 );
    made.minForceRegistrationsPerSecond =
        settings.MakeGetter( "min_force_registrations_per_second", *made.registrationsPerSecond );
    made.isoMinForceRegistrationsPerSecond = settings.MakeGetter(
        "iso_min_force_registrations_per_second", *made.minForceRegistrationsPerSecond );
    CachedGetterFunc<unsigned>* const keepAliveInterval =
        settings.MakeGetter( "min_force_registration_interval", 10 );
    made.minForceRegistrationInterval = keepAliveInterval;
    made.isoMinForceRegistrationInterval =
        settings.MakeGetter( "iso_min_force_registration_interval", kSecond, *keepAliveInterval );
    made.actionSchedulerActionLimit = settings.MakeGetter( "action_scheduler_action_limit", 10 );
    ClientSettings const& readOnly = serverSettings;
    CachedGetterFunc<unsigned>* const halfReset =
        settings.AddIntGetter( [&readOnly] { return GetNetworkResetIntervalPart( readOnly, 2 ); } );
    CachedGetterFunc<unsigned>* const eighthReset =
        settings.AddIntGetter( [&readOnly] { return GetNetworkResetIntervalPart( readOnly, 8 ); } );
    made.garbageCollectionAge =
        settings.MakeGetter( "garbage_collection_age", kSecond, *halfReset );
    made.garbageCollectionInterval =
        settings.MakeGetter( "garbage_collection_interval", kSecond, *eighthReset );
    made.exportFileMaxAge = settings.MakeGetter( "export_file_max_age_minutes", kMinute, 10800 );
    made.cleanDownloadCatalogGracePeriod =
        settings.MakeGetter( "clean_download_catalog_grace_period_hours", kHour, 23 );
    made.cleanPackagesGracePeriod =
        settings.MakeGetter( "clean_packages_grace_period_hours", kHour, 23 );
    // Sundays at 02:00 UTC.
    made.cleanDownloadCatalogSchedule =
        settings.MakeScheduledGetter( "clean_download_catalog", 0, 2, 0u );
    return made;
}

std::vector<ServerJobSpec> MakeServerPeriodicJobs( ClientSettingsCollection& settings,
                                                   ClientSettings& serverSettings,
                                                   KorvelServer& server,
                                                   MessageReflector& reflector ) {
    return MakeJobs( settings, serverSettings, server, reflector );
}

std::vector<ServerJobSpec> MakeServerPeriodicJobs( ClientSettingsCollection& settings,
                                                   ClientSettings& serverSettings,
                                                   KorvelServerImpl& server,
                                                   MessageReflector& reflector ) {
    return MakeJobs( settings, serverSettings, server, reflector );
}

void AddServerPeriodicJobs( PeriodicJobCollection& jobs, std::vector<ServerJobSpec> specs ) {
    for ( ServerJobSpec& spec : specs ) {
        switch ( spec.kind ) {
        case ServerJobKind::Constant:
            jobs.NewFixedJob( spec.name, spec.constantInterval, std::move( spec.work ) );
            break;
        case ServerJobKind::Fixed:
            jobs.NewFixedJob( spec.name, *spec.interval, std::move( spec.work ) );
            break;
        case ServerJobKind::Baton:
            jobs.NewBatonFixedJob( spec.name, *spec.interval, std::move( spec.work ) );
            break;
        case ServerJobKind::Scheduled:
            jobs.NewScheduledJob( spec.name, *spec.schedule, std::move( spec.work ) );
            break;
        }
    }
}

void RegisterServerPeriodicJobs( PeriodicJobCollection& jobs,
                                 ClientSettingsCollection& settings,
                                 ClientSettings& serverSettings,
                                 KorvelServer& server,
                                 MessageReflector& reflector ) {
    AddServerPeriodicJobs( jobs,
                           MakeServerPeriodicJobs( settings, serverSettings, server, reflector ) );
}

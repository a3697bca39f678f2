// ActionLoading.cpp - the action loader: active actions and action stops built into kept signed
// messages, the key-rotation action also signed with the previous server keys, and the change
// check of the dirty-flag job.

#include <algorithm>

#include "Cryptosystem/HashAlgorithms.h"
#include "Cryptosystem/Keys.h"
#include "Foundation/CRC32.h"
#include "Foundation/LogStream.h"
#include "Foundation/UnixFileSource.h"
#include "Logging/StatusRecorder.h"
#include "Messages/SignedPair.h"
#include "Runtime/Cryptosystem.h"
#include "Runtime/Mutex.h"
#include "Runtime/ReadWriteLock.h"
#include "Runtime/StopInterface.h"
#include "Server/Database/DatabaseConnectionPool.h"
#include "Server/Database/SQLCommand.h"
#include "Server/Database/SQLControlMessagePusher.h"
#include "Server/Registration/ActiveGroupTree.h"
#include "Server/Registration/SQLNetConfig.h"
#include "Server/Settings/SettingsCache.h"

namespace {

// The settings of one load, read from the global settings cache at its start.
struct ActionLoadSettings {
    unsigned interval = 1;
    unsigned initialTtl = 1000;
    bool useSharding = true;
    // The six retry values joined by "|".
    std::string extendedActionString;
    unsigned keyRotationPackageId = 0;
    std::vector<std::string> oldKeyPaths;
    bool includeExpired = false;
};

ActionLoadSettings ReadActionLoadSettings( unsigned estimatedNodeCount ) {
    SettingsCache const& settings = GetGlobalSettingsCache();
    ActionLoadSettings read;
    read.interval = settings.GetUInt32SettingValue( "load_actions_interval", 1 );
    read.initialTtl = settings.GetUInt32SettingValue( "action_initial_ttl", 1000 );
    // A hop count beyond the whole network only costs traffic.
    if ( read.initialTtl > estimatedNodeCount ) {
        read.initialTtl = estimatedNodeCount + 1;
    }
    if ( read.initialTtl == 0 ) {
        read.initialTtl = 1;
    }
    // NaN counts as set, as any other value but 0.
    read.useSharding = !( settings.GetNumericSettingValue( "action_use_sharding_flag", 1 ) == 0 );

    struct Retry {
        char const* name;
        unsigned otherwise;
    };

    static Retry const retries[] = {
        { "action_initial_retry_seconds", 30 },
        { "action_min_retry_seconds", 60 },
        { "action_max_retry_seconds", 3600 },
        { "action_verification_initial_retry_seconds", 10 },
        { "action_verification_min_retry_seconds", 10 },
        { "action_verification_max_retry_seconds", 1800 },
    };
    for ( Retry const& retry : retries ) {
        if ( !read.extendedActionString.empty() ) {
            read.extendedActionString += "|";
        }
        read.extendedActionString +=
            std::to_string( settings.GetUInt32SettingValue( retry.name, retry.otherwise ) );
    }
    read.keyRotationPackageId = settings.GetUInt32SettingValue( "key_rotation_package_id", 0 );
    for ( SystemSetting const& setting :
          settings.GetSettingsWithPrefix( "old_key_file_path", true ) ) {
        std::string const path = setting.GetText( "" );
        if ( !path.empty() ) {
            read.oldKeyPaths.push_back( path );
        }
    }
    read.includeExpired =
        !( settings.GetNumericSettingValue( "include_expired_actions_flag", 0 ) == 0 );
    return read;
}

KorvelDatabaseQuery const& MinActiveActionQuery() {
    static KorvelDatabaseQuery const query =
        KorvelDatabaseQuery()
            .Postgres( "SELECT update_min_active_action() as min_id;" )
            .SQLServer(
                "BEGIN\n  exec dbo.update_min_active_action\n  select min(min_id) as min_id "
                "from min_active_action\nEND\n" );
    return query;
}

// The id of the expired-actions form is qualified: a bare id is ambiguous beside users.id.
KorvelDatabaseQuery const& ActionQuery( bool includeExpired ) {
    static std::string const postgresBase =
        "select actions.id, content_id, content_id_type, skip_lock_flag, actions.user_id, "
        "actions.group_id, actions.no_command_flag, actions.action_group_id, "
        "actions.distribute_seconds, \n     users.effective_group_id as user_group_id, \n     ( "
        "start_time + ( INTERVAL '1 second' * expire_seconds ) ) as exp1\n      from actions join "
        "users on actions.user_id = users.id where start_time is not null";
    static std::string const sqlServerBase =
        "select actions.id, content_id, content_id_type, skip_lock_flag, actions.user_id, "
        "actions.group_id, actions.no_command_flag, actions.action_group_id, "
        "actions.distribute_seconds, \n users.effective_group_id as user_group_id, \n dateadd( "
        "second, expire_seconds, start_time ) as exp1\n  from actions join users on "
        "actions.user_id = users.id where start_time is not null ";
    static KorvelDatabaseQuery const withExpired =
        KorvelDatabaseQuery()
            .Postgres( postgresBase + " and actions.id >= :lowest_id " )
            .SQLServer( sqlServerBase + " and actions.id >= :lowest_id " );
    static KorvelDatabaseQuery const active =
        KorvelDatabaseQuery()
            .Postgres( postgresBase +
                       " and ( start_time + ( INTERVAL '1 second' * expire_seconds ) ) > "
                       "GETUTCDATE() " )
            .SQLServer( sqlServerBase +
                        " and dateadd( second, expire_seconds, start_time ) > "
                        "GETUTCDATE() " );
    return includeExpired ? withExpired : active;
}

KorvelDatabaseQuery const& ActionStopQuery( bool includeExpired ) {
    static std::string const postgresHead =
        " select ast.id, ast.action_id,  ( start_time + ( INTERVAL '1 second' * expire_seconds ) ) "
        "as exp1  from action_stops ast, actions a where ast.action_id = a.id and    a.start_time "
        "is not null and a.start_time < GETUTCDATE() and ";
    static std::string const sqlServerHead =
        " select ast.id, ast.action_id,  dateadd( second, a.expire_seconds, a.start_time ) as exp1 "
        " from action_stops ast, actions a where ast.action_id = a.id and    a.start_time is not "
        "null and a.start_time < GETUTCDATE() and ";
    static KorvelDatabaseQuery const withExpired =
        KorvelDatabaseQuery()
            .Postgres( postgresHead + "a.id >= :lowest_id " )
            .SQLServer( sqlServerHead + "a.id >= :lowest_id " );
    static KorvelDatabaseQuery const active =
        KorvelDatabaseQuery()
            .Postgres( postgresHead +
                       "( start_time + ( INTERVAL '1 second' * expire_seconds ) ) > GETUTCDATE() " )
            .SQLServer( sqlServerHead +
                        "dateadd( second, a.expire_seconds, a.start_time ) > GETUTCDATE() " );
    return includeExpired ? withExpired : active;
}

// The lowest and highest id of the rows of one statement; 0 and 0 without rows.
struct IdRange {
    unsigned lowest = 0;
    unsigned highest = 0;

    void Add( unsigned id ) {
        lowest = lowest == 0 ? id : std::min( lowest, id );
        highest = std::max( highest, id );
    }
};

// Runs an action or action-stop statement; the form with expired actions takes the lowest
// active id as its parameter (named: the access layer reads ":1" as text, so that array slices
// stay intact).
void ExecuteFromLowest( SQLCommand& command, bool includeExpired, unsigned lowestActiveId ) {
    if ( includeExpired ) {
        command.Param( "lowest_id" ).setAsULong() = lowestActiveId;
    }
    command.Execute();
}

// The newest id of the statement's one row; NULL reads as 0.
unsigned ReadMaxId( SAConnection& connection, KorvelDatabaseQuery const& query ) {
    SQLCommand command( connection, query );
    command.Execute();
    unsigned id = 0;
    while ( command.FetchNext() ) {
        id = command.GetNumericOr( "m", 0 );
    }
    return id;
}

}  // namespace

// What one load reads and builds, released when it ends.
struct SQLNetConfig::ActionRows {
    ActionLoadSettings settings;
    unsigned lowestActiveId = 0;
    std::map<unsigned, ActionData> actions;
    std::map<unsigned, ActionStopData> stops;
    IdRange actionRange;
    IdRange stopRange;
    FilterGroupMap groups;
    std::set<unsigned> newActionIds;
    std::set<unsigned> newStopIds;
    // Made on first need and kept for the rest of the load.
    Owned<AuthenticationCreator*, DisposeByDeleting> signer;
};

std::map<unsigned, AuthenticationCreator*> CreateOldSigners(
    std::vector<std::string> const& paths ) {
    std::map<unsigned, AuthenticationCreator*> signers;
    for ( std::string const& path : paths ) {
        std::string const privateFile = path + ".pvk";
        try {
            // An unreadable or empty public key gives 0 (logged by the CRC): no agent can hold it.
            unsigned const crc = CRC32::CalculateFromFileSafely( path + ".pub" );
            if ( crc == 0 ) {
                continue;
            }
            Owned<AuthenticationCreator*, DisposeByDeleting> signer;
            try {
                UnixFileSource source( privateFile );
                Owned<PrivateKey*, DisposeByDeleting> const key(
                    KorvelCryptosystem()->NewPrivateKey( source, Range<std::uint8_t const*>() ) );
                signer.Reset( key->NewSigner( GetProtocol314Hash() ) );
            } catch ( ... ) {
                KORVEL_LOG( 20, "Unable to read old private key file from: "
                                    << privateFile << " - " << WhatOfCaughtException() );
                continue;
            }
            AuthenticationCreator*& slot = signers[crc];
            delete slot;
            slot = signer.Release();
        } catch ( ... ) {
            KORVEL_LOG( 20, "Unable to create signer for old key path: "
                                << path << " - " << WhatOfCaughtException() );
        }
    }
    return signers;
}

void SQLNetConfig::DoLoadActions( StopInterface& stop ) {
    if ( stop.IsStopped() || m_packagesLoaded.Get() == 0 || m_sensorsLoaded.Get() == 0 ) {
        return;
    }
    m_actionStatus->NewRecord();
    m_actionStatus->AddMessage( "Loading Actions" );
    ActionRows rows;
    rows.settings = ReadActionLoadSettings( m_estimatedNodeCount.load() );
    if ( stop.IsStopped() ) {
        return;
    }
    if ( !ReadActionRows( stop, rows.settings.includeExpired, rows ) ) {
        return;
    }
    KORVEL_LOG( 80, "Actions Loaded: " << rows.actions.size() );
    m_actionStatus->AddProperty( "Action ID Count",
                                 static_cast<unsigned long>( rows.actions.size() ) );
    if ( stop.IsStopped() ) {
        return;
    }
    m_loadActionsInterval = rows.settings.interval;
    DropStaleActionBlocks( rows );
    BuildActionBlocks( rows );
    BuildActionStopBlocks( rows );

    m_actionStatus->AddProperty( "Action Initial TTL", rows.settings.initialTtl );
    m_actionStatus->AddProperty( "Highest Action ID", rows.actionRange.highest );
    m_actionStatus->AddProperty( "Lowest Action ID", rows.actionRange.lowest );
    m_actionStatus->AddProperty( "Highest Action Stop ID", rows.stopRange.highest );
    m_actionStatus->AddProperty( "Lowest Action Stop ID", rows.stopRange.lowest );
    UpdateLowestIDBlocks( rows.actionRange.lowest, rows.actionRange.highest, LowestActionID );
    UpdateLowestIDBlocks( rows.stopRange.lowest, rows.stopRange.highest, LowestActionStopID );
    {
        WriteLock const lock = LockForWriting( *m_contentLock );
        m_highestActionId = rows.actionRange.highest;
        m_actionInitialTtl = rows.settings.initialTtl;
        m_highestActionStopId = rows.stopRange.highest;
        m_actionIds.swap( rows.newActionIds );
        m_actionStopIds.swap( rows.newStopIds );
    }
    m_actionsLoaded = 1;
    m_actionStopsLoaded = 1;
    m_actionStatus->AddMessage( "Done Loading Actions" );
}

bool SQLNetConfig::ReadActionRows( StopInterface& stop, bool includeExpired, ActionRows& rows ) {
    try {
        DatabaseConnectionPool::Connection connector = m_pool.GetConection();
        MutexLock const lock = LockMutex( connector->GetMutex() );
        SAConnection& connection = connector->GetConnection( lock );

        {
            SQLCommand command( connection, MinActiveActionQuery() );
            command.Execute();
            while ( command.FetchNext() ) {
                rows.lowestActiveId = command.GetNumericOr( "min_id", 0 );
            }
        }

        {
            SQLCommand command( connection, ActionQuery( includeExpired ) );
            ExecuteFromLowest( command, includeExpired, rows.lowestActiveId );
            while ( command.FetchNext() ) {
                if ( stop.IsStopped() ) {
                    return false;
                }
                ActionData action;
                action.distributeSeconds = command.GetNumericOr( "distribute_seconds", 0 );
                action.actionGroupId = command.GetNumericOr( "action_group_id", 0 );
                action.skipLock = command.GetNumericOr( "skip_lock_flag", 0 ) != 0;
                action.noCommand = command.GetNumericOr( "no_command_flag", 0 ) != 0;
                action.groupId = command.GetNumericOr( "group_id", 0 );
                action.userGroupId = command.GetNumericOr( "user_group_id", 0 );
                action.expiration = command.GetAbsoluteTime( "exp1" );
                action.contentIdType = command.GetNumericOr( "content_id_type", 0 ) != 0;
                action.contentId = command.GetNumericOr( "content_id", 0 );
                action.id = command.GetNumeric( "id" );
                rows.actionRange.Add( action.id );
                rows.actions[action.id] = action;
            }
        }

        {
            SQLCommand command( connection, ActionStopQuery( includeExpired ) );
            ExecuteFromLowest( command, includeExpired, rows.lowestActiveId );
            while ( command.FetchNext() ) {
                if ( stop.IsStopped() ) {
                    return false;
                }
                ActionStopData stopRow;
                stopRow.expiration = command.GetAbsoluteTime( "exp1" );
                stopRow.actionId = command.GetNumeric( "action_id" );
                stopRow.id = command.GetNumeric( "id" );
                rows.stopRange.Add( stopRow.id );
                rows.stops[stopRow.id] = stopRow;
                auto const stopped = rows.actions.find( stopRow.actionId );
                if ( stopped != rows.actions.end() ) {
                    stopped->second.stopped = true;
                }
            }
        }
        return ReadActiveGroupTree( connection, stop, rows.groups );
    } catch ( ... ) {
        KORVEL_LOG( 0, "Error querying for action data: " << WhatOfCaughtException() );
        throw;
    }
}

void SQLNetConfig::DropStaleActionBlocks( ActionRows const& rows ) {
    std::vector<unsigned> kept;
    {
        ReadLock const lock = LockForReading( *m_contentLock );
        for ( auto const& entry : m_actionBlocks ) {
            kept.push_back( entry.first );
        }
    }
    for ( unsigned const id : kept ) {
        auto const action = rows.actions.find( id );
        if ( action == rows.actions.end() || action->second.stopped ) {
            WriteLock const lock = LockForWriting( *m_contentLock );
            m_actionBlocks.erase( id );
            m_actionMessages.erase( id );
        }
    }
    kept.clear();
    {
        ReadLock const lock = LockForReading( *m_contentLock );
        for ( auto const& entry : m_actionStopBlocks ) {
            kept.push_back( entry.first );
        }
    }
    m_actionStatus->AddProperty( "Action Stop ID Count",
                                 static_cast<unsigned long>( rows.stops.size() ) );
    for ( unsigned const id : kept ) {
        if ( rows.stops.count( id ) == 0 ) {
            WriteLock const lock = LockForWriting( *m_contentLock );
            m_actionStopBlocks.erase( id );
            m_actionStopMessages.erase( id );
        }
    }
}

void SQLNetConfig::BuildActionBlocks( ActionRows& rows ) {
    m_actionStatus->AddProperty( "Extended Action String", rows.settings.extendedActionString );
    m_actionStatus->AddMessage( "Creating Action Blocks" );
    // Made when the first key-rotation action of the load needs them.
    std::map<unsigned, Owned<AuthenticationCreator*, DisposeByDeleting>> oldSigners;
    for ( auto const& [id, action] : rows.actions ) {
        if ( action.stopped ) {
            continue;
        }
        {
            ReadLock const lock = LockForReading( *m_contentLock );
            if ( m_actionBlocks.count( id ) != 0 ) {
                rows.newActionIds.insert( id );
                continue;
            }
        }
        try {
            ActionMessageSigned const message =
                MakeActionMessage( action, rows.groups, rows.settings.extendedActionString,
                                   rows.settings.useSharding );
            if ( action.contentId == rows.settings.keyRotationPackageId ) {
                if ( oldSigners.empty() ) {
                    for ( auto const& [crc, signer] :
                          CreateOldSigners( rows.settings.oldKeyPaths ) ) {
                        oldSigners[crc].Reset( signer );
                    }
                }
                for ( auto const& [crc, signer] : oldSigners ) {
                    KeptSignedBlock const block( MakeSignedBlock( *signer, message ) );
                    WriteLock const lock = LockForWriting( *m_contentLock );
                    m_oldKeyActionBlocks[crc] = block;
                }
            }
            if ( rows.signer.Get() == nullptr ) {
                rows.signer = m_pusher.MakeSigner();
            }
            KeptSignedBlock const block( MakeSignedBlock( *rows.signer, message ) );
            rows.newActionIds.insert( id );
            WriteLock const lock = LockForWriting( *m_contentLock );
            m_actionBlocks[id] = block;
            m_actionMessages[id] = message;
        } catch ( ActionPackageFileNotFound const& error ) {
            KORVEL_LOG( 10, "Error building action message for Action id="
                                << id
                                << " Package file not found, it may have not been loaded yet. "
                                << error.what() );
        } catch ( ActionPackageNotFound const& error ) {
            KORVEL_LOG( 10, "Error building action message for Action id="
                                << id << " Package not found, it may not have been loaded yet. "
                                << error.what() );
        } catch ( ReferencedSensorNotFound const& error ) {
            KORVEL_LOG( 10, "Error building action message for Action id="
                                << id << " Sensor not found, it may not have been loaded yet. "
                                << error.what() );
        } catch ( ... ) {
            KORVEL_LOG( 0, "Error building action message for action id="
                               << id << " error msg=" << WhatOfCaughtException() );
        }
    }
    m_actionStatus->AddMessage( "Creating Stop Action Blocks" );
}

void SQLNetConfig::BuildActionStopBlocks( ActionRows& rows ) {
    for ( auto const& [id, stopRow] : rows.stops ) {
        {
            ReadLock const lock = LockForReading( *m_contentLock );
            if ( m_actionStopBlocks.count( id ) != 0 ) {
                rows.newStopIds.insert( id );
                continue;
            }
        }
        try {
            ActionStopMessageSigned const message = MakeActionStopMessage( stopRow );
            if ( rows.signer.Get() == nullptr ) {
                rows.signer = m_pusher.MakeSigner();
            }
            KeptSignedBlock const block( MakeSignedBlock( *rows.signer, message ) );
            rows.newStopIds.insert( id );
            WriteLock const lock = LockForWriting( *m_contentLock );
            m_actionStopBlocks[id] = block;
            m_actionStopMessages[id] = message;
        } catch ( ... ) {
            KORVEL_LOG( 0, "Error building action stop message for actionstop id="
                               << id << " error msg=" << WhatOfCaughtException() );
        }
    }
}

bool SQLNetConfig::GetActionsDirtyFlag( SAConnection& connection ) {
    static KorvelDatabaseQuery const actions =
        KorvelDatabaseQuery()
            .Postgres(
                "select max(actions.id) as m from actions where start_time is not null and "
                "start_time < GETUTCDATE() and ( start_time + ( INTERVAL '1 second' * "
                "expire_seconds ) ) > GETUTCDATE()" )
            .SQLServer(
                "select max(actions.id) as m from actions where start_time is not null "
                "and start_time < GETUTCDATE() and dateadd( second, expire_seconds, "
                "start_time ) > GETUTCDATE()" );
    static KorvelDatabaseQuery const stops =
        KorvelDatabaseQuery().All( "select max(ast.id) as m from action_stops ast", 0 );
    unsigned const newestAction = ReadMaxId( connection, actions );
    if ( newestAction != m_lastActionsMaxId ) {
        m_lastActionsMaxId = newestAction;
        KORVEL_LOG( 80, "Actions are dirty." );
        return true;
    }
    unsigned const newestStop = ReadMaxId( connection, stops );
    if ( newestStop != m_lastActionStopsMaxId ) {
        m_lastActionStopsMaxId = newestStop;
        KORVEL_LOG( 80, "Actionstops are dirty." );
        return true;
    }
    return false;
}

SQLNetConfig::PublishedActions SQLNetConfig::GetPublishedActionsForTesting() const {
    PublishedActions published;
    ReadLock const lock = LockForReading( *m_contentLock );
    published.actionIds = m_actionIds;
    published.actionStopIds = m_actionStopIds;
    published.highestActionId = m_highestActionId;
    published.highestActionStopId = m_highestActionStopId;
    published.initialTtl = m_actionInitialTtl;
    published.actionsLoaded = m_actionsLoaded.Get() != 0;
    published.actionStopsLoaded = m_actionStopsLoaded.Get() != 0;
    return published;
}

std::map<unsigned, KeptSignedBlock> SQLNetConfig::GetOldKeyActionBlocksForTesting() const {
    ReadLock const lock = LockForReading( *m_contentLock );
    return m_oldKeyActionBlocks;
}

void SQLNetConfig::SetActionLoadGatesForTesting( bool packagesLoaded, bool sensorsLoaded ) {
    m_packagesLoaded = packagesLoaded ? 1u : 0u;
    m_sensorsLoaded = sensorsLoaded ? 1u : 0u;
}

// DirtyFlags.cpp - the dirty-flag job: one connection lent to every change check of a pass.

#include "Server/Registration/DirtyFlags.h"

#include "Foundation/LogStream.h"
#include "Runtime/Mutex.h"
#include "Runtime/StopInterface.h"
#include "SQLAccess/SAException.h"
#include "Server/Database/DatabaseConnectionPool.h"
#include "Server/Database/SQLConnector.h"
#include "Server/Registration/SQLNetConfig.h"

void RunDirtyFlagChecks( std::vector<DirtyFlagCheck> const& checks, StopInterface& stop ) {
    for ( DirtyFlagCheck const& entry : checks ) {
        if ( stop.IsStopped() ) {
            return;
        }
        try {
            if ( entry.check() ) {
                entry.flag->Exchange( 1 );
            }
        } catch ( ... ) {
            KORVEL_LOG( 10, entry.failureText );
        }
    }
}

// The connector is held, locked, for the whole pass and goes back to the pool however the pass
// ends: the lock is released before the holder returns it.
void SQLNetConfig::DoUpdateDirtyFlags( StopInterface& stop ) {
    DatabaseConnectionPool::Connection connector = m_pool.GetConection();
    MutexLock const lock = LockMutex( connector->GetMutex() );
    SAConnection* connection = nullptr;
    try {
        connection = &connector->GetConnection( lock );
        if ( !connection->isConnected() ) {
            connector->Reconnect( lock );
            KORVEL_LOG( 0, "Reconnected dirtyflag database server." );
        }
    } catch ( SAException const& error ) {
        KORVEL_LOG( 0, "SQL Exception: " << SQLErrorMessage( error ) );
        throw;
    }
    SAConnection& lent = *connection;
    RunDirtyFlagChecks(
        {
            { &m_sensorsDirty, "Dirty Sensors Check Failed.",
              [this, &lent] { return GetSensorsDirtyFlag( lent ); } },
            { &m_questionsDirty, "Dirty Questions Check Failed.",
              [this, &lent] { return GetQuestionsDirtyFlag( lent ); } },
            { &m_actionsDirty, "Dirty Actions Check Failed.",
              [this, &lent] { return GetActionsDirtyFlag( lent ); } },
            { &m_packagesDirty, "Dirty Packages Check Failed.",
              [this, &lent] { return GetPackagesDirtyFlag( lent ); } },
            { &m_settingsDirty, "Dirty Settings Check Failed.",
              [this] { return GetSettingsDirtyFlag(); } },
            { &m_stringRetriesDirty, "Dirty StringRetries Check Failed.",
              [this] { return GetStringRetriesDirtyFlag(); } },
            { &m_correlationsDirty, "Dirty Correlations Check Failed.",
              [this, &lent] { return GetCorrelationsDirtyFlag( lent ); } },
        },
        stop );
}

unsigned SQLNetConfig::GetDirtyFlagsForTesting() const {
    AtomicExchangeable<unsigned> const* const flags[] = {
        &m_sensorsDirty,  &m_questionsDirty,     &m_actionsDirty,      &m_packagesDirty,
        &m_settingsDirty, &m_stringRetriesDirty, &m_correlationsDirty,
    };
    unsigned mask = 0;
    for ( unsigned i = 0; i < 7; ++i ) {
        mask |= ( flags[i]->Get() != 0 ? 1u : 0u ) << i;
    }
    return mask;
}

void SQLNetConfig::ClearDirtyFlagsForTesting() {
    for ( AtomicExchangeable<unsigned>* flag :
          { &m_sensorsDirty, &m_questionsDirty, &m_actionsDirty, &m_packagesDirty, &m_settingsDirty,
            &m_stringRetriesDirty, &m_correlationsDirty } ) {
        *flag = 0;
    }
}

// SQLControlMessagePusher.h - the control content for agents, rebuilt from the global settings
// and the database: the value system, the client and server settings, and the baton.

#pragma once

#include "Client/Questions/ValueSystem.h"
#include "Config/ClientSettings.h"
#include "Foundation/Owned.h"
#include "Runtime/Mutex.h"
#include "Server/Database/ControlMessagePusher.h"
#include "Server/Database/KorvelDatabaseQuery.h"

class AuthenticationCreator;
class Clock;
class DatabaseConnectionPool;
class PrivateKey;
class SAConnection;
class ThreadModel;

// Keeps the value system, the client settings and the server settings that the registration
// service copies into the messages it signs. A push builds everything outside the lock and holds
// the lock (recursive) only to install, so readers, who copy under it, never wait for the
// database. Event values are only added or changed by a push, never removed.
class SQLControlMessagePusher : public ControlMessagePusher {
public:
    SQLControlMessagePusher( Clock& clock,
                             ThreadModel& threadModel,
                             NetworkConfig& networkConfig,
                             PrivateKey& signingKey,
                             PrivateKey& contentSigningKey,
                             DatabaseConnectionPool& pool,
                             StopInterface& stop );

    ~SQLControlMessagePusher() override;

    SQLControlMessagePusher( SQLControlMessagePusher const& ) = delete;
    SQLControlMessagePusher& operator=( SQLControlMessagePusher const& ) = delete;

    // A database error that survives the retry, or any other failure while building, leaves the
    // installed content as it was and reaches the caller.
    void PushControlMessages( bool force, StopInterface& stop ) override;

    void CopyValueSystem( ValueSystem& valueSystem );

    void CopyClientSettings( ClientSettings& settings );

    void CopyServerSettings( ClientSettings& settings ) override;

    // Signers for the protocol hash over the signing key and the content signing key.
    Owned<AuthenticationCreator*, DisposeByDeleting> MakeSigner();

    Owned<AuthenticationCreator*, DisposeByDeleting> MakeContentSigner();

    // Stores in the configuration whether the database gives this server the baton; any failure
    // is logged and counts as no.
    void CheckBaton( NetworkConfig& networkConfig, StopInterface& stop ) override;

    // The volume controls from the global settings, each defaulting to the field's default.
    void GetVolumeControls( ValueSystem& valueSystem );

    // The settings of the global settings cache outside the value system, without (client) or
    // with (server) the server-setting flag.
    void GetClientSettings( ClientSettings& settings );

    void GetServerSettings( ClientSettings& settings );

    // One event value per weighted sensor: (hash of its name, 0).
    void GetGeneralValues( SAConnection& connection, ValueSystem& valueSystem );

    // One event value per weighted issue.
    void GetSpecificValues( SAConnection& connection, ValueSystem& valueSystem );

    // The statements, one form per engine.
    static KorvelDatabaseQuery GeneralValuesQuery();

    static KorvelDatabaseQuery SpecificValuesQuery();

    static KorvelDatabaseQuery BatonQuery();

private:
    void GetSettings( ClientSettings& settings, bool serverSettings );

    DatabaseConnectionPool& m_pool;
    ValueSystem m_valueSystem;
    NetworkConfig& m_networkConfig;
    PrivateKey& m_signingKey;
    PrivateKey& m_contentSigningKey;
    bool m_firstPush = true;
    ClientSettings m_clientSettings;
    ClientSettings m_serverSettings;
    Owned<Mutex*, DisposeByDeleting> m_mutex;
};

// SensorServiceFixture.h - the registration service over a fresh database with its published
// sensor state in view, and sensor blocks read back as an agent reads them.

#pragma once

#include <map>
#include <string>
#include <vector>

#include "Client/Questions/HashedString.h"
#include "Client/Sensors/SensorEvaluationData.h"
#include "Cryptosystem/Authentication.h"
#include "Cryptosystem/HashAlgorithms.h"
#include "Foundation/TempFiles.h"
#include "Logging/ServerDiagnostics.h"
#include "Messages/ContentMessages.h"
#include "Messages/LabeledBlock.h"
#include "Server/Database/SQLDatabaseInterface.h"
#include "Server/Registration/RegistrationSupport.h"
#include "Server/SensorStats/ServerSensorStats.h"
#include "Server/Tests/ServerFacadeFixture.h"

// The service with the sensor state its loader publishes opened to the tests. The tests call the
// loader on their own thread, so they read that state without the lock.
class SensorService : public SQLDatabaseInterface {
public:
    using SQLDatabaseInterface::SQLDatabaseInterface;
    using SQLNetConfig::PublishSensors;
    using SQLNetConfig::m_sensorBlocks;
    using SQLNetConfig::m_sensorBlocksNoTemp;
    using SQLNetConfig::m_sensorDefinitions;
    using SQLNetConfig::m_sensorDeleteBlocks;
    using SQLNetConfig::m_sensorDiffHistory;
    using SQLNetConfig::m_sensorDiffHistoryNoTemp;
    using SQLNetConfig::m_sensorDiffs;
    using SQLNetConfig::m_sensorDiffsNoTemp;
    using SQLNetConfig::m_sensorDiffSizeLimit;
    using SQLNetConfig::m_sensorHashSet;
    using SQLNetConfig::m_sensorHashSetNoTemp;
    using SQLNetConfig::m_sensorMaxAges;
    using SQLNetConfig::m_sensorMaxDiffTries;
    using SQLNetConfig::m_sensorSubHashLimit;
    using SQLNetConfig::m_useOldTempSensors;
};

// The service made with a connection capacity of 800 and a data folder of its own.
class SensorServiceTest : public ServerFacadeTest {
protected:
    SensorServiceTest()
        : m_diagnostics( m_clock, m_threads, m_appConfig, 0 ),
          m_sensorStats( m_clock, m_threads, m_pool, *m_signingKey, m_networkConfig ),
          m_factory( m_network, m_clock, m_threads, m_stop ),
          m_service( m_clock, m_threads, m_appConfig, m_network, m_networkConfig,
                     m_folder.GetPath().string(), *m_signingKey, *m_contentKey, m_pool, m_stop, 1,
                     800, m_diagnostics, m_sensorStats, m_factory ),
          m_serverKey( m_signingKey->NewPublicKey() ),
          m_contentPublicKey( m_contentKey->NewPublicKey() ) {}

    // Content signing as the settings loader would set it, verified against the content key.
    void SetContentSigning( bool sign, bool required ) {
        std::vector<Owned<PublicKey*, DisposeByDeleting>> keys;
        keys.emplace_back( m_contentPublicKey->NewClone() );
        m_service.SetContentSigningForTesting( sign, required, std::move( keys ) );
    }

    // The signed part of a kept block after its token was checked with the server's key.
    AddSensorMessageSigned Decode( KeptSignedBlock const& kept ) {
        AuthenticatedBlock const block = kept.ToAuthenticatedBlock();
        Owned<AuthenticationVerifier*, DisposeByDeleting> const verifier(
            m_serverKey->NewVerifier( GetProtocol314Hash() ) );
        Verify( block, *verifier );
        AddSensorMessageSigned message;
        ParseLabeledBlock( block.Block(), message );
        return message;
    }

    ScopedTempDir m_folder;
    MockAppConfig m_appConfig;
    ServerDiagnostics m_diagnostics;
    ServerSensorStats m_sensorStats;
    ConnectionFactory m_factory;
    SensorService m_service;
    Owned<PublicKey*, DisposeByDeleting> m_serverKey;
    Owned<PublicKey*, DisposeByDeleting> m_contentPublicKey;
};

inline unsigned NameHash( std::string const& name ) {
    return HashedString::Hash( name );
}

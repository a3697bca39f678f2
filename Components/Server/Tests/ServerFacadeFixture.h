// ServerFacadeFixture.h - what the database facade and its pusher are made with: a database with
// the server's schema and its pool, a filled settings cache, the network model and two keys.

#pragma once

#include "Config/MockAppConfig.h"
#include "Cryptosystem/KorvelCryptosystemStartup.h"
#include "Cryptosystem/Keys.h"
#include "Protobuf/Crypto.pb.h"
#include "Network/ConnectionFactory.h"
#include "Network/Posix/PosixNetwork.h"
#include "Network/SocketAddress.h"
#include "Runtime/Cryptosystem.h"
#include "Server/Database/DatabaseConnectionPool.h"
#include "Server/Settings/SettingsCache.h"
#include "Server/Tests/DatabaseTestSupport.h"
#include "Server/Tests/ServerSchema.h"
#include "Topology/NetworkConfig.h"

inline OwnedPrivateKey NewTestKey() {
    static bool const started = InitializeCryptosystemNoFIPS();
    (void)started;
    Owned<KeyBuilder*, DisposeByDeleting> builder( KorvelCryptosystem()->NewKeyBuilder( Crypto::EC ) );
    builder->SetEllipticCurve( Crypto::SECP521R1 );
    return builder->Generate();
}

class ServerFacadeTest : public DatabaseTest {
protected:
    ServerFacadeTest()
        : DatabaseTest( ServerSchema() ),
          m_pool( m_clock, m_threads, m_stop, m_strings, m_config, 4 ),
          m_settings( m_threads ),
          m_registration( m_settings ),
          m_network( m_threads, m_clock ),
          m_networkConfig( m_clock, m_network, m_threads, "/nonexistent",
                           Posix::MakeIP4SocketAddress( 127, 0, 0, 1, 17472 ) ),
          m_signingKey( NewTestKey() ),
          m_contentKey( NewTestKey() ) {}

    // Runs statements on a connection of its own.
    void Run( std::string const& statements ) {
        SAConnection other;
        other.Connect( m_strings.dataSource, m_strings.userName, m_strings.password );
        SACommand( &other, "set search_path to korvel; " + statements ).Execute();
    }

    void SetNumber( std::string const& name, double value ) {
        m_settings.SetSetting( SystemSetting::NumericSetting( name, value, Potential<double>() ), 0, false );
    }

    DatabaseConnectionPool m_pool;
    SettingsCache m_settings;
    ScopedGlobalSettingsCacheRegistration m_registration;
    Posix::Network m_network;
    NetworkConfig m_networkConfig;
    OwnedPrivateKey m_signingKey;
    OwnedPrivateKey m_contentKey;
};

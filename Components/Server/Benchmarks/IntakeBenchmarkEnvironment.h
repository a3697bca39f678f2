// IntakeBenchmarkEnvironment.h - a server's result store with what it is made with, for
// benchmarks: no database, a simulated clock, queue limits out of the way.

#pragma once

#include <utility>

#include "Cryptosystem/Keys.h"
#include "Cryptosystem/KorvelCryptosystemStartup.h"
#include "Network/ConnectionFactory.h"
#include "Network/Posix/PosixNetwork.h"
#include "Protobuf/Crypto.pb.h"
#include "Runtime/Cryptosystem.h"
#include "Runtime/PeriodicJobThread.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/SimulatedClock.h"
#include "Server/Database/DatabaseConnectionPool.h"
#include "Server/Results/SQLQueryMessage.h"
#include "Server/SensorStats/ServerSensorStats.h"
#include "Server/Settings/SettingsCache.h"
#include "Topology/NetworkConfig.h"

struct IntakeBenchmarkEnvironment {
    // The pool keeps a reference to the strings, so they live here.
    explicit IntakeBenchmarkEnvironment( SQLConnectionStrings connection = SQLConnectionStrings() )
        : strings( std::move( connection ) ),
          pool( clock, threads, stop, strings, config, 1 ),
          settings( threads ),
          registration( settings ),
          network( threads, clock ),
          networkConfig( clock, network, threads, "/nonexistent",
                         Posix::MakeIP4SocketAddress( 127, 0, 0, 1, 17472 ) ),
          key( NewKey() ),
          sensorStats( clock, threads, pool, *key, networkConfig ),
          factory( network, clock, threads, stop ),
          intake( clock, threads, network, pool, "/nonexistent", stop, factory, sensorStats ) {
        // Limits out of the way: the benchmarks measure queueing and copying, not refusing.
        intake.SetQueueLimitForTesting( 0xFFFFFFFFu );
    }

    static OwnedPrivateKey NewKey() {
        InitializeCryptosystemNoFIPS();
        Owned<KeyBuilder*, DisposeByDeleting> builder( KorvelCryptosystem()->NewKeyBuilder( Crypto::EC ) );
        builder->SetEllipticCurve( Crypto::SECP521R1 );
        return builder->Generate();
    }

    SimulatedClock clock;
    Posix::ThreadModel threads;
    ManualStopInterface stop;
    SQLConnectConfig config;
    SQLConnectionStrings strings;
    DatabaseConnectionPool pool;
    SettingsCache settings;
    ScopedGlobalSettingsCacheRegistration registration;
    Posix::Network network;
    NetworkConfig networkConfig;
    OwnedPrivateKey key;
    ServerSensorStats sensorStats;
    ConnectionFactory factory;
    SQLQueryMessage intake;
};

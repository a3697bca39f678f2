// MainChildServiceOperations.cpp - keys, computer identity, sensor database and status records.

#include "Client/MainChildServiceOperations.h"

#include <algorithm>

#include <boost/filesystem/operations.hpp>

#include "Config/AppConfig.h"
#include "Config/AppConfigUtil.h"
#include "Config/KeyLoaderSettings.h"
#include "Cryptosystem/KeyLoader.h"
#include "Cryptosystem/Keys.h"
#include "Foundation/CRC32.h"
#include "Foundation/Exceptions.h"
#include "Foundation/LogStream.h"
#include "Foundation/ProductNames.h"
#include "Foundation/UnixFileSource.h"
#include "Logging/ActivityCounters.h"
#include "Runtime/Clock.h"
#include "Runtime/Cryptosystem.h"
#include "Runtime/StopInterface.h"
#include "Topology/NetworkConfig.h"

namespace {

constexpr unsigned kMaxPublicKeySleepSeconds = 60;

}  // namespace

MainChildServiceOperations::MainChildServiceOperations( AppConfig& settings,
                                                        Clock& clock,
                                                        ThreadModel& threadModel )
    : m_settings( settings ), m_clock( clock ), m_threadModel( threadModel ) {}

MainChildServiceOperations::~MainChildServiceOperations() = default;

std::uint32_t MainChildServiceOperations::LoadPublicKey( std::string const& configFolder,
                                                         StopInterface& stop ) {
    KORVEL_LOG( 90, "Loading public key" << std::endl );
    std::string const path = m_settings.GetStringOr(
        "PublicKeyPath", configFolder + "/" + GetServerKeyNameString() + ".pub" );
    unsigned sleep = 1;
    while ( !stop.IsStopped() ) {
        try {
            UnixFileSource source( path );
            std::shared_ptr<PublicKey> key( KorvelCryptosystem()->NewPublicKey( source ) );
            m_publicKey = std::move( key );
            break;
        } catch ( ... ) {
            if ( boost::filesystem::exists( path ) ) {
                KORVEL_LOG( 0, "Unable to read public key at "
                                   << path
                                   << ", possibly corrupt or not a valid key.  Sleeping for "
                                   << sleep << " seconds." << std::endl );
            } else {
                KORVEL_LOG( 0, "Public key does not exist at" << path << ".  Sleeping for " << sleep
                                                              << " seconds." << std::endl );
            }
        }
        for ( unsigned i = 0; i < sleep; ++i ) {
            m_clock.SleepFor( 1 );
            if ( stop.IsStopped() ) {
                break;
            }
        }
        sleep = std::min( 2 * sleep, kMaxPublicKeySleepSeconds );
    }
    KORVEL_LOG( 90, "public key loaded." << std::endl );
    return CRC32::CalculateFromFileSafely( path );
}

Owned<PrivateKey*> MainChildServiceOperations::LoadSOAPPrivateKey( std::string const& folder ) {
    if ( !m_keyLoader ) {
        m_keyLoader = std::make_unique<KeyLoader>( m_threadModel, folder );
    }
    return m_keyLoader->LoadKey(
        AppConfigKeyLoadSpec( m_settings, "SOAPKey", folder + "/SOAP.key" ) );
}

std::uint32_t MainChildServiceOperations::GenerateNewComputerID( std::string const& key ) {
    std::uint32_t id = 0;
    while ( id == 0 ) {
        id = KorvelCryptosystem()->GenerateWord32();
    }
    m_settings.SetNumeric( key, id );
    TheActivityCounters().Set( ActivityCounters::computerID, id );
    return id;
}

std::string MainChildServiceOperations::GetSensorsFolder( std::string const& configFolder ) const {
    return m_settings.GetStringOr( "SensorPath", configFolder + "/Sensors" );
}

void MainChildServiceOperations::InitSensorDatabase( std::string const& configFolder,
                                                     SensorDatabaseStore& store ) {
    std::string const folder = GetSensorsFolder( configFolder );
    try {
        if ( !boost::filesystem::exists( folder ) ) {
            boost::filesystem::create_directories( folder );
        }
    } catch ( ... ) {
        KORVEL_LOG( 0, "Error creating sensors folder '"
                           << folder << "': " << WhatOfCaughtException() << std::endl );
    }
    std::string const database = folder + "/sensors.db";
    store.DeleteIfInvalid( database );
    store.Open( database );
    store.MigrateToSensorDatabase( folder + "/PollingSensorGroup3.psg" );
}

void MainChildServiceOperations::SetIfChanged( AppConfig& settings,
                                               std::string const& key,
                                               std::string const& value ) {
    auto const found = m_lastWrittenSettings.find( key );
    if ( found == m_lastWrittenSettings.end() || found->second != value ) {
        settings.SetString( key, value );
    }
    m_lastWrittenSettings[key] = value;
}

void MainChildServiceOperations::SavePeerInfo( NetworkConfig const& networkConfig ) {
    // The peer slots in order: forward, previous forward, backward, previous backward.
    char const* const peerKeys[] = { "PeerAddress", "PreviousPeerAddress", "BackPeerAddress",
                                     "BackPreviousPeerAddress" };
    std::string const status = StatusKey();
    SetIfChanged( m_settings, AppConfigUtil::Join( status, "NeighborhoodList" ),
                  networkConfig.GetNeighborhoodListString() );
    SetIfChanged( m_settings, AppConfigUtil::Join( status, "ClientAddress" ),
                  networkConfig.GetSourceAddress().ToString() );
    for ( unsigned slot = 0; slot < 4; ++slot ) {
        SetIfChanged( m_settings, AppConfigUtil::Join( status, peerKeys[slot] ),
                      networkConfig.GetPeerAddress( slot ).ToString() );
    }
}

void MainChildServiceOperations::SetServerNameScriptAndRegistrationCount(
    NetworkConfig const& networkConfig ) {
    std::string const script = networkConfig.serverNameScript.Get();
    if ( !script.empty() ) {
        SetIfChanged( m_settings, "ServerNameScript", script );
    }
    std::uint32_t const count = networkConfig.GetRegistrationCount();
    if ( count != m_lastWrittenRegistrationCount ) {
        m_settings.SetNumeric( RegCountKey(), count );
        m_lastWrittenRegistrationCount = count;
    }
}

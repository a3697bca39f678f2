// MainChildServiceOperations.h - the service operations behind the main child's services: the
// server's public key, the local SOAP key, the computer identity, the sensor database and the
// status records written into the settings only when they change.

#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "Foundation/Owned.h"

class AppConfig;
class Clock;
class KeyLoader;
class NetworkConfig;
class PrivateKey;
class PublicKey;
class StopInterface;
class ThreadModel;

// The agent's sensor database as the main child prepares it; the sensors library supplies it.
class SensorDatabaseStore {
public:
    virtual ~SensorDatabaseStore() = default;
    // Deletes the file when it is not a valid database.
    virtual void DeleteIfInvalid( std::string const& path ) = 0;
    // Opens the database on the file, replacing any open one.
    virtual void Open( std::string const& path ) = 0;
    // Moves the old polling-sensor file's content into the open database.
    virtual void MigrateToSensorDatabase( std::string const& oldFile ) = 0;
};

// Used on the main child's main thread only. Settings written through SetIfChanged are
// remembered per key, so an unchanged value is written once per process.
class MainChildServiceOperations {
public:
    MainChildServiceOperations( AppConfig& settings, Clock& clock, ThreadModel& threadModel );
    ~MainChildServiceOperations();
    MainChildServiceOperations( MainChildServiceOperations const& ) = delete;
    MainChildServiceOperations& operator=( MainChildServiceOperations const& ) = delete;

    static std::string StatusKey() { return "Status"; }

    static std::string ValueSystemKey() { return "ValueSystem"; }

    static std::string RegCountKey() { return "RegistrationCount"; }

    static std::string ComputerIdKey() { return "ComputerID"; }

    // Waits, with sleeps of 1, 2, 4, ... up to 60 s, until the server's public key (PublicKeyPath,
    // default <folder>/<server key name>.pub) loads or the stop interface is set; returns the
    // CRC-32 of the file (0 when unreadable). The key stays empty after a stop.
    std::uint32_t LoadPublicKey( std::string const& configFolder, StopInterface& stop );

    // The loaded key, or null.
    PublicKey const* GetPublicKey() const { return m_publicKey.get(); }

    std::shared_ptr<PublicKey> SharePublicKey() const { return m_publicKey; }

    // The local SOAP server's key as SOAPKeyPath (default <folder>/SOAP.key) names it; the key
    // loader is made on first use. Loader failures propagate.
    Owned<PrivateKey*> LoadSOAPPrivateKey( std::string const& folder );

    // A new non-zero identity from the process cryptosystem, stored under the key and in the
    // activity counters.
    std::uint32_t GenerateNewComputerID( std::string const& key );

    // SensorPath, default <folder>/Sensors.
    std::string GetSensorsFolder( std::string const& configFolder ) const;
    // Creates the sensors folder (a failure is logged and ignored), then prepares the database
    // file, opens it and migrates the old polling-sensor file. Database failures propagate.
    void InitSensorDatabase( std::string const& configFolder, SensorDatabaseStore& store );

    // Writes the value unless the last value written under the key this process was the same.
    void SetIfChanged( AppConfig& settings, std::string const& key, std::string const& value );
    // This node's address and its four peers' under the status key.
    void SavePeerInfo( NetworkConfig const& networkConfig );
    // The server-name script received at registration, and the registration count when it
    // changed.
    void SetServerNameScriptAndRegistrationCount( NetworkConfig const& networkConfig );

    AppConfig& GetAppConfig() { return m_settings; }

private:
    AppConfig& m_settings;
    Clock& m_clock;
    ThreadModel& m_threadModel;
    std::shared_ptr<PublicKey> m_publicKey;
    std::unique_ptr<KeyLoader> m_keyLoader;
    std::map<std::string, std::string> m_lastWrittenSettings;
    std::uint32_t m_lastWrittenRegistrationCount = 0;
};

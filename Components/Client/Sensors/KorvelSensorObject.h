// KorvelSensorObject.h - the services of the _korvel module for native code: nested sensor
// evaluation, quarantine, statistics, history, the log and the settings store, and the handle
// that its owner can cut off when the object goes.

#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Foundation/OptionalRef.h"

class AppConfig;
class SensorEvaluationInterface;

class KorvelSensorObject {
public:
    struct QuarantinedSensor {
        QuarantinedSensor( std::uint32_t id,
                           std::string name,
                           std::int64_t quarantinedTime,
                           std::string reason );
        std::uint32_t id;
        std::string name;
        std::int64_t quarantinedTime;
        std::string reason;
    };

    struct SensorStatistics {
        SensorStatistics( std::uint32_t id,
                          std::int64_t lastExecuted,
                          std::uint32_t executionCount,
                          double realMsMin,
                          double realMsMax,
                          double realMsAvg,
                          double realMsStd,
                          double userMsAvg,
                          double userMsStd,
                          double sysMsAvg,
                          double sysMsStd,
                          double readBytesAvg,
                          double readBytesStd,
                          double writeBytesAvg,
                          double writeBytesStd,
                          double otherBytesAvg,
                          double otherBytesStd );
        std::uint32_t id;
        std::int64_t lastExecuted;
        std::uint32_t executionCount;
        double realMsMin, realMsMax, realMsAvg, realMsStd;
        double userMsAvg, userMsStd, sysMsAvg, sysMsStd;
        double readBytesAvg, readBytesStd, writeBytesAvg, writeBytesStd;
        double otherBytesAvg, otherBytesStd;
    };

    struct SensorParameter {
        SensorParameter( std::string name, std::string value );
        std::string name;
        std::string value;
    };

    struct SensorHistoryItem {
        SensorHistoryItem( std::uint32_t id,
                           std::uint32_t contentHash,
                           std::string name,
                           bool isTemporarySensor,
                           std::uint32_t sourceId,
                           std::uint32_t sourceContentHash,
                           std::string sourceName,
                           std::vector<SensorParameter> parameters,
                           std::int64_t executedTime,
                           std::uint32_t stringCount,
                           std::uint32_t totalStringBytes,
                           std::string errorMessage,
                           double realMs,
                           double userMs,
                           double sysMs,
                           std::uint64_t readBytes,
                           std::uint64_t writeBytes,
                           std::uint64_t otherBytes );
        std::uint32_t id;
        std::uint32_t contentHash;
        std::string name;
        bool isTemporarySensor;
        std::uint32_t sourceId;
        std::uint32_t sourceContentHash;
        std::string sourceName;
        std::vector<SensorParameter> parameters;
        std::int64_t executedTime;
        std::uint32_t stringCount;
        std::uint32_t totalStringBytes;
        std::string errorMessage;
        double realMs, userMs, sysMs;
        std::uint64_t readBytes, writeBytes, otherBytes;
    };

    struct ConfigValue {
        enum Type : int { NONE = 0, NUMERIC = 1, STRING = 2 };
        ConfigValue( int type, std::uint32_t number, std::string text );
        int type;
        std::uint32_t number;
        std::string text;
    };

    virtual ~KorvelSensorObject() = default;

    virtual std::string EvaluateSensorResultByName(
        std::string const& name, std::map<std::string, std::string> const& parameters ) = 0;
    virtual std::string EvaluateSensorResultByHash(
        std::int32_t hash, std::map<std::string, std::string> const& parameters ) = 0;
    virtual void Log( int level, std::string const& message ) = 0;
    virtual std::vector<QuarantinedSensor> GetQuarantinedSensors() = 0;
    virtual SensorStatistics GetSensorStatisticsByHash( std::int32_t hash ) = 0;
    virtual SensorStatistics GetSensorStatisticsByName( std::string const& name ) = 0;
    virtual std::vector<SensorHistoryItem> GetSensorHistory( std::int32_t count ) = 0;
    virtual bool UnquarantineSensorByName( std::string const& name ) = 0;
    virtual void ClearSensorQuarantine() = 0;
    virtual ConfigValue GetConfig( std::string const& key ) = 0;
    virtual void SetConfig( std::string const& key, ConfigValue const& value ) = 0;
    virtual void SetConfigProtected( std::string const& key, std::string const& value ) = 0;
    virtual std::set<std::string> GetConfigKeys() = 0;
    virtual std::set<std::string> GetConfigKeys( std::string const& keyPrefix ) = 0;
    virtual void RemoveConfig( std::string const& key ) = 0;
};

// Over an evaluator (optional: every sensor service fails without one) and a settings store.
// Takes no lock of its own; used from one thread at a time. Every failure is a DetailedException,
// thrown after the call depth is back.
class KorvelSensorObjectImpl : public KorvelSensorObject {
public:
    KorvelSensorObjectImpl( OptionalRef<SensorEvaluationInterface> evaluator,
                            AppConfig& settings,
                            unsigned callDepth,
                            unsigned expectedSuperHash );

    std::string EvaluateSensorResultByName(
        std::string const& name, std::map<std::string, std::string> const& parameters ) override;
    std::string EvaluateSensorResultByHash(
        std::int32_t hash, std::map<std::string, std::string> const& parameters ) override;
    void Log( int level, std::string const& message ) override;
    std::vector<QuarantinedSensor> GetQuarantinedSensors() override;
    SensorStatistics GetSensorStatisticsByHash( std::int32_t hash ) override;
    SensorStatistics GetSensorStatisticsByName( std::string const& name ) override;
    std::vector<SensorHistoryItem> GetSensorHistory( std::int32_t count ) override;
    bool UnquarantineSensorByName( std::string const& name ) override;
    void ClearSensorQuarantine() override;
    ConfigValue GetConfig( std::string const& key ) override;
    void SetConfig( std::string const& key, ConfigValue const& value ) override;
    void SetConfigProtected( std::string const& key, std::string const& value ) override;
    std::set<std::string> GetConfigKeys() override;
    std::set<std::string> GetConfigKeys( std::string const& keyPrefix ) override;
    void RemoveConfig( std::string const& key ) override;

private:
    SensorEvaluationInterface& Evaluator( char const* unavailable ) const;
    SensorStatistics Statistics( std::uint32_t hash );

    OptionalRef<SensorEvaluationInterface> m_evaluator;
    AppConfig& m_settings;
    unsigned m_callDepth;
    unsigned m_expectedSuperHash;
};

// A handle to a sensor object that its owner can cut off; Get() throws once detached.
class DetachableKorvelSensorObject {
public:
    explicit DetachableKorvelSensorObject( KorvelSensorObject& object ) : m_object( &object ) {}

    KorvelSensorObject& Get() const;

    void Detach() { m_object = nullptr; }

private:
    KorvelSensorObject* m_object;
};

// Kept by the sensor object's owner: detaches the shared handle when the owner's scope ends, so
// holders that outlive the object get the detached failure instead of a destroyed object.
class AutoDetachableKorvelSensorObject {
public:
    explicit AutoDetachableKorvelSensorObject(
        std::shared_ptr<DetachableKorvelSensorObject> handle );
    ~AutoDetachableKorvelSensorObject();

    AutoDetachableKorvelSensorObject( AutoDetachableKorvelSensorObject const& ) = delete;
    AutoDetachableKorvelSensorObject& operator=( AutoDetachableKorvelSensorObject const& ) = delete;

private:
    std::shared_ptr<DetachableKorvelSensorObject> m_handle;
};

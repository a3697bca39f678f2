// KorvelSensorObject.cpp - the sensor object over the evaluation interface and settings store.

#include "Client/Sensors/KorvelSensorObject.h"

#include <cmath>
#include <cstdio>

#include "Client/Questions/HashedString.h"
#include "Client/Sensors/SensorDatabase.h"
#include "Client/Sensors/SensorEvaluationInterface.h"
#include "Config/AppConfig.h"
#include "Cryptosystem/DataProtection.h"
#include "Foundation/LogStream.h"
#include "Foundation/NumericConversion.h"
#include "Foundation/StringHelpers.h"
#include "Protobuf/QueryMessage314.pb.h"

KorvelSensorObject::QuarantinedSensor::QuarantinedSensor( std::uint32_t id,
                                                          std::string name,
                                                          std::int64_t quarantinedTime,
                                                          std::string reason )
    : id( id ), name( std::move( name ) ), quarantinedTime( quarantinedTime ),
      reason( std::move( reason ) ) {}

KorvelSensorObject::SensorStatistics::SensorStatistics( std::uint32_t id,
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
                                                        double otherBytesStd )
    : id( id ), lastExecuted( lastExecuted ), executionCount( executionCount ),
      realMsMin( realMsMin ), realMsMax( realMsMax ), realMsAvg( realMsAvg ),
      realMsStd( realMsStd ), userMsAvg( userMsAvg ), userMsStd( userMsStd ),
      sysMsAvg( sysMsAvg ), sysMsStd( sysMsStd ), readBytesAvg( readBytesAvg ),
      readBytesStd( readBytesStd ), writeBytesAvg( writeBytesAvg ),
      writeBytesStd( writeBytesStd ), otherBytesAvg( otherBytesAvg ),
      otherBytesStd( otherBytesStd ) {}

KorvelSensorObject::SensorParameter::SensorParameter( std::string name, std::string value )
    : name( std::move( name ) ), value( std::move( value ) ) {}

KorvelSensorObject::SensorHistoryItem::SensorHistoryItem( std::uint32_t id,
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
                                                          std::uint64_t otherBytes )
    : id( id ), contentHash( contentHash ), name( std::move( name ) ),
      isTemporarySensor( isTemporarySensor ), sourceId( sourceId ),
      sourceContentHash( sourceContentHash ), sourceName( std::move( sourceName ) ),
      parameters( std::move( parameters ) ), executedTime( executedTime ),
      stringCount( stringCount ), totalStringBytes( totalStringBytes ),
      errorMessage( std::move( errorMessage ) ), realMs( realMs ), userMs( userMs ),
      sysMs( sysMs ), readBytes( readBytes ), writeBytes( writeBytes ),
      otherBytes( otherBytes ) {}

KorvelSensorObject::ConfigValue::ConfigValue( int type, std::uint32_t number, std::string text )
    : type( type ), number( number ), text( std::move( text ) ) {}

KorvelSensorObjectImpl::KorvelSensorObjectImpl( OptionalRef<SensorEvaluationInterface> evaluator,
                                                AppConfig& settings,
                                                unsigned callDepth,
                                                unsigned expectedSuperHash )
    : m_evaluator( evaluator ),
      m_settings( settings ),
      m_callDepth( callDepth ),
      m_expectedSuperHash( expectedSuperHash ) {}

SensorEvaluationInterface& KorvelSensorObjectImpl::Evaluator( char const* unavailable ) const {
    if ( !m_evaluator.Exists() ) {
        throw DetailedException( unavailable );
    }
    return m_evaluator.Get();
}

namespace {

// Raises the depth by one for the scope and puts it back on every path.
class DeeperCall {
public:
    explicit DeeperCall( unsigned& depth ) : m_depth( depth ), m_saved( depth ) { ++m_depth; }

    ~DeeperCall() { m_depth = m_saved; }

    DeeperCall( DeeperCall const& ) = delete;
    DeeperCall& operator=( DeeperCall const& ) = delete;

private:
    unsigned& m_depth;
    unsigned m_saved;
};

}  // namespace

std::string KorvelSensorObjectImpl::EvaluateSensorResultByHash(
    std::int32_t hash, std::map<std::string, std::string> const& parameters ) {
    SensorEvaluationInterface& evaluator = Evaluator( "Sensor evaluation is not available" );
    unsigned const depth = m_callDepth;
    DeeperCall const deeper( m_callDepth );
    if ( evaluator.maxSensorCallDepth < depth + 1 ) {
        throw DetailedException( "Max sensor call depth exceeded" );
    }
    if ( evaluator.GetSuperHashNoTemp() != m_expectedSuperHash ) {
        throw DetailedException( "Sensor hash validation failed" );
    }
    SensorEvaluationData definition;
    std::uint32_t const id = static_cast<std::uint32_t>( hash );
    if ( !evaluator.GetSensorToEvaluate( definition, id ) ) {
        char text[16];
        std::snprintf( text, sizeof text, "%x", id );
        throw DetailedException( std::string( "Sensor with hash 0x" ) + text + " not found" );
    }
    std::vector<SensorParameterValue> values;
    for ( auto const& [key, value] : parameters ) {
        values.push_back(
            { "||" + key + "||",
              PercentEncodedString::MakePercentEncodedString( value ).EncodedString() } );
    }
    definition.SubstituteParameters( values, definition.name, 0 );
    SensorEvaluationResult const result =
        evaluator.EvaluateSensor( definition, depth + 1, SensorEvaluationMode::Normal );
    std::string joined;
    for ( std::size_t i = 0; i < result.Strings().size(); ++i ) {
        joined += ( i == 0 ? "" : "\n" ) + result.Strings()[i];
    }
    return joined;
}

std::string KorvelSensorObjectImpl::EvaluateSensorResultByName(
    std::string const& name, std::map<std::string, std::string> const& parameters ) {
    SensorEvaluationInterface& evaluator = Evaluator( "Sensor evaluation is not available" );
    if ( evaluator.GetSuperHashNoTemp() != m_expectedSuperHash ) {
        throw DetailedException( "Sensor hash validation failed" );
    }
    std::uint32_t const hash = HashedString::Hash( name );
    SensorEvaluationData definition;
    if ( !evaluator.GetSensorToEvaluate( definition, hash ) ) {
        throw DetailedException( "Sensor with name " + name + " not found" );
    }
    return static_cast<KorvelSensorObject&>( *this ).EvaluateSensorResultByHash(
        static_cast<std::int32_t>( hash ), parameters );
}

void KorvelSensorObjectImpl::Log( int level, std::string const& message ) {
    KORVEL_LOG( level, message << std::endl );
}

std::vector<KorvelSensorObject::QuarantinedSensor> KorvelSensorObjectImpl::GetQuarantinedSensors() {
    SensorEvaluationInterface& evaluator = Evaluator( "Sensor quarantine is not available" );
    std::vector<QuarantinedSensor> sensors;
    for ( ::QuarantinedSensor const& entry : evaluator.GetQuarantinedSensors() ) {
        sensors.emplace_back( entry.sensorId, entry.name,
                              AbsoluteTime_to_time_t( entry.quarantinedTime ), entry.reason );
    }
    return sensors;
}

KorvelSensorObject::SensorStatistics KorvelSensorObjectImpl::Statistics( std::uint32_t hash ) {
    SensorEvaluationInterface& evaluator = Evaluator( "Sensor statistics are not available" );
    auto const found = evaluator.GetStatistics( hash );
    if ( !found.Exists() ) {
        return SensorStatistics( hash, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 );
    }
    QueryMessage314::SensorStats const& s = found.Get().second;
    return SensorStatistics(
        hash, AbsoluteTime_to_time_t( found.Get().first ), Nearby<std::uint32_t>( s.count() ),
        s.real_ms_min(), s.real_ms_max(), s.real_ms_avg(), std::sqrt( s.real_ms_var() ),
        s.user_ms_avg(), std::sqrt( s.user_ms_var() ), s.sys_ms_avg(), std::sqrt( s.sys_ms_var() ),
        s.read_bytes_avg(), std::sqrt( s.read_bytes_var() ), s.write_bytes_avg(),
        std::sqrt( s.write_bytes_var() ), s.other_bytes_avg(), std::sqrt( s.other_bytes_var() ) );
}

KorvelSensorObject::SensorStatistics KorvelSensorObjectImpl::GetSensorStatisticsByHash(
    std::int32_t hash ) {
    return Statistics( static_cast<std::uint32_t>( hash ) );
}

KorvelSensorObject::SensorStatistics KorvelSensorObjectImpl::GetSensorStatisticsByName(
    std::string const& name ) {
    return Statistics( HashedString::Hash( name ) );
}

std::vector<KorvelSensorObject::SensorHistoryItem> KorvelSensorObjectImpl::GetSensorHistory(
    std::int32_t count ) {
    SensorEvaluationInterface& evaluator = Evaluator( "Sensor history is not available" );
    std::vector<SensorHistoryItem> items;
    for ( ::SensorHistoryItem const& entry :
          evaluator.GetSensorHistory( Narrow<unsigned>( count ) ) ) {
        std::vector<SensorParameter> parameters;
        if ( entry.parameters.Exists() ) {
            for ( SensorParameterValue const& parameter : entry.parameters.Get() ) {
                parameters.emplace_back( parameter.key, parameter.value );
            }
        }
        items.emplace_back(
            entry.sensorId, entry.contentHash, entry.name, entry.sourceId.Exists(),
            entry.sourceId.Exists() ? entry.sourceId.Get() : 0u,
            entry.sourceContentHash.Exists() ? entry.sourceContentHash.Get() : 0u,
            entry.sourceName.Exists() ? entry.sourceName.Get() : std::string(),
            std::move( parameters ), AbsoluteTime_to_time_t( entry.executedTime ),
            static_cast<std::uint32_t>( entry.uniqueStringCount ),
            static_cast<std::uint32_t>( entry.totalStringBytes ),
            entry.errorMessage.Exists() ? entry.errorMessage.Get() : std::string(),
            entry.elapsedTime / 0.001, entry.userTime / 0.001, entry.sysTime / 0.001,
            static_cast<std::uint64_t>( entry.readBytes ),
            static_cast<std::uint64_t>( entry.writeBytes ),
            static_cast<std::uint64_t>( entry.otherBytes ) );
    }
    return items;
}

bool KorvelSensorObjectImpl::UnquarantineSensorByName( std::string const& name ) {
    return Evaluator( "Sensor quarantine is not available" )
        .RemoveFromQuarantine( HashedString::Hash( name ) );
}

void KorvelSensorObjectImpl::ClearSensorQuarantine() {
    Evaluator( "Sensor quarantine is not available" ).ClearQuarantine();
}

KorvelSensorObject::ConfigValue KorvelSensorObjectImpl::GetConfig( std::string const& key ) {
    Potential<AppConfigValue> const value = m_settings.GetValue( key );
    if ( !value.Exists() ) {
        return ConfigValue( ConfigValue::NONE, 0, std::string() );
    }
    if ( value.Get().IsNumeric() ) {
        return ConfigValue( ConfigValue::NUMERIC, value.Get().GetNumeric(), std::string() );
    }
    if ( value.Get().IsProtectedString() ) {
        ProtectedString const secret = value.Get().GetProtectedString();
        auto const& text = secret.GetUnsafeString();
        return ConfigValue( ConfigValue::STRING, 0, std::string( text.data(), text.size() ) );
    }
    return ConfigValue( ConfigValue::STRING, 0, value.Get().GetString() );
}

void KorvelSensorObjectImpl::SetConfig( std::string const& key, ConfigValue const& value ) {
    switch ( value.type ) {
        case ConfigValue::NONE:
            throw DetailedException( "Invalid configuration value type: NONE" );
        case ConfigValue::NUMERIC:
            m_settings.SetNumeric( key, value.number );
            break;
        case ConfigValue::STRING:
            m_settings.SetString( key, value.text );
            break;
        default:
            break;
    }
}

void KorvelSensorObjectImpl::SetConfigProtected( std::string const& key,
                                                 std::string const& value ) {
    std::string text = value;
    m_settings.SetProtectedString(
        key, ProtectedString( text, DataProtection::GetDefaultProtectorType() ) );
}

std::set<std::string> KorvelSensorObjectImpl::GetConfigKeys() {
    return m_settings.GetRootKeys();
}

std::set<std::string> KorvelSensorObjectImpl::GetConfigKeys( std::string const& keyPrefix ) {
    return m_settings.GetChildKeys( keyPrefix );
}

void KorvelSensorObjectImpl::RemoveConfig( std::string const& key ) {
    m_settings.Remove( key );
}

KorvelSensorObject& DetachableKorvelSensorObject::Get() const {
    if ( m_object == nullptr ) {
        throw DetailedException( "KorvelSensorObject has been detached" );
    }
    return *m_object;
}

AutoDetachableKorvelSensorObject::AutoDetachableKorvelSensorObject(
    std::shared_ptr<DetachableKorvelSensorObject> handle )
    : m_handle( std::move( handle ) ) {
    bool const handleGiven = m_handle != nullptr;
    KORVEL_ASSERT( handleGiven );
}

AutoDetachableKorvelSensorObject::~AutoDetachableKorvelSensorObject() {
    m_handle->Detach();
}

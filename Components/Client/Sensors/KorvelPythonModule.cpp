// KorvelPythonModule.cpp - the _korvel module's functions over the runtime's C interface, and the
// prelude.

#include "Client/Sensors/KorvelPythonModule.h"

#include <cmath>
#include <ctime>
#include <set>
#include <vector>

#include "Client/Questions/HashedString.h"
#include "Client/Sensors/SensorDatabase.h"
#include "Client/Sensors/SensorEvaluationInterface.h"
#include "Config/AppConfig.h"
#include "Cryptosystem/DataProtection.h"
#include "Foundation/ExecutableInfo.h"
#include "Foundation/LogStream.h"
#include "Foundation/NumericConversion.h"
#include "Foundation/StringHelpers.h"
#include "Protobuf/QueryMessage314.pb.h"

char const* const KORVEL_PYTHON_PRELUDE =
    "\n"
    "import _korvel\n"
    "class _korvel_module(object):\n"
    "    def __init__(self):\n"
    "        self.result = None\n"
    "        self.version = _korvel.version({})\n"
    "    def log(self, level, msg):\n"
    "        return _korvel.log({'level': level, 'message': msg})\n"
    "    def read(self, len=8192):\n"
    "        return _korvel.read({'len': len, 'func': int(_korvel_read_func)})\n"
    "    def write(self, data):\n"
    "        return _korvel.write({'data': data, 'func': int(_korvel_write_func)})\n"
    "    def evaluate_sensor_result_by_name(self, name, params={}):\n"
    "        return _korvel.evaluate_sensor_result_by_name({'name': name, 'params': params})\n"
    "    def evaluate_sensor_result_by_hash(self, hash, params={}):\n"
    "        return _korvel.evaluate_sensor_result_by_hash({'hash': hash, 'params': params})\n"
    "    def get_quarantined_sensors(self):\n"
    "        return _korvel.get_quarantined_sensors()\n"
    "    def unquarantine_sensor_by_name(self, name):\n"
    "        return _korvel.unquarantine_sensor_by_name(name)\n"
    "    def clear_sensor_quarantine(self):\n"
    "        return _korvel.clear_sensor_quarantine()\n"
    "    def get_sensor_statistics_by_hash(self, hash):\n"
    "        return _korvel.get_sensor_statistics_by_hash(hash)\n"
    "    def get_sensor_statistics_by_name(self, name):\n"
    "        return _korvel.get_sensor_statistics_by_name(name)\n"
    "    def get_sensor_history(self, count):\n"
    "        return _korvel.get_sensor_history(count)\n"
    "    def get_config(self, key):\n"
    "        return _korvel.get_config({'key': key})\n"
    "    def set_config(self, key, value):\n"
    "        _korvel.set_config({'key': key, 'value': value})\n"
    "    def set_config_protected(self, key, value):\n"
    "        _korvel.set_config_protected({'key': key, 'value': value})\n"
    "    def remove_config(self, key):\n"
    "        _korvel.remove_config({'key': key})\n"
    "    def get_config_keys(self, key_prefix=None):\n"
    "        return _korvel.get_config_keys({'key_prefix': key_prefix})\n"
    "korvel = _korvel_module()\n";

bool IsSensorWritableSetting( std::string const& key ) {
    static std::set<std::string> const keys = {
        "ActionStatusSensorInterval",
        "ActiveScriptDescendantWaitTimeout",
        "ActiveScriptMaxRunsBeforeRespawn",
        "ActiveScriptSendAttempts",
        "ActiveScriptSendTimeout",
        "EnableSensorQuarantine",
        "LogSensorExecution",
        "MaxSensorCallDepth",
        "PruneSensorHistoryIntervalInSeconds",
        "PruneSensorHistoryNumberToRetain",
        "SensorStatsNumDaysToRetain",
        "UsePythonScriptProcessFlag",
    };
    return keys.count( key ) != 0;
}

KorvelPythonModule KorvelPythonModule::m_theInstance;

namespace {

PythonLogReceiver* g_logReceiver = nullptr;

constexpr ssize_t READ_BUFFER_SIZE = 8192;

// A failed check: the text the script receives.
class ModuleError : public DetailedException {
public:
    using DetailedException::DetailedException;
};

bool IsInstance( PyObject* object, PyObject* type ) {
    int const result = g_python.PyObject_IsInstance( object, type );
    if ( result < 0 ) {
        g_python.PyErr_Clear();
    }
    return result == 1;
}

bool IsDict( PyObject* object ) {
    return object != nullptr && IsInstance( object, g_python.PyDict_Type );
}

bool IsInt( PyObject* object ) {
    return object != nullptr && IsInstance( object, g_python.PyLong_Type );
}

bool IsText( PyObject* object ) {
    return object != nullptr && ( IsInstance( object, g_python.PyUnicode_Type ) ||
                                  IsInstance( object, g_python.PyBytes_Type ) );
}

bool IsNone( PyObject* object ) {
    return object == g_python._Py_NoneStruct;
}

// UTF-8 bytes of a str (or the bytes of a bytes object) up to the first NUL.
std::string TextOf( PyObject* object ) {
    std::string text;
    if ( object != nullptr && IsInstance( object, g_python.PyUnicode_Type ) ) {
        ssize_t size = 0;
        char const* bytes = g_python.PyUnicode_AsUTF8AndSize( object, &size );
        if ( bytes == nullptr ) {
            g_python.PyErr_Clear();
            throw ModuleError( "Failed to convert unicode to utf-8" );
        }
        text.assign( bytes, static_cast<std::size_t>( size ) );
    } else if ( object != nullptr && IsInstance( object, g_python.PyBytes_Type ) ) {
        char* bytes = nullptr;
        ssize_t size = 0;
        if ( g_python.PyBytes_AsStringAndSize( object, &bytes, &size ) != 0 ) {
            g_python.PyErr_Clear();
            throw ModuleError( "Value is not a string or unicode string" );
        }
        text.assign( bytes, static_cast<std::size_t>( size ) );
    } else {
        throw ModuleError( "Value is not a string or unicode string" );
    }
    return text.substr( 0, text.find( '\0' ) );
}

// The low 32 bits of an int.
std::uint32_t Low32( PyObject* number ) {
    std::uint32_t const value =
        static_cast<std::uint32_t>( g_python.PyLong_AsUnsignedLongMask( number ) );
    g_python.PyErr_Clear();
    return value;
}

PyRef Checked( PyObject* made, char const* failure ) {
    if ( made == nullptr ) {
        g_python.PyErr_Clear();
        throw ModuleError( failure );
    }
    return PyRef( made );
}

PyRef NewNone() {
    g_python.Py_IncRef( g_python._Py_NoneStruct );
    return PyRef( g_python._Py_NoneStruct );
}

PyRef NewStr( std::string const& text ) {
    return Checked( g_python.PyUnicode_DecodeUTF8( text.data(),
                                                   static_cast<ssize_t>( text.size() ), "replace" ),
                    "Failed to create string" );
}

PyRef NewInt( long long value ) {
    return Checked( g_python.PyLong_FromLongLong( value ), "Failed to create int" );
}

PyRef NewUnsigned( unsigned long long value ) {
    return Checked( g_python.PyLong_FromUnsignedLongLong( value ),
                    "Failed to create int from unsigned long long" );
}

PyRef NewFloat( double value ) {
    return Checked( g_python.PyFloat_FromDouble( value ), "Failed to create float" );
}

PyRef NewBool( bool value ) {
    return Checked( g_python.PyBool_FromLong( value ? 1 : 0 ), "Failed to create boolean" );
}

PyRef NewDict() {
    return Checked( g_python.PyDict_New(), "Failed to create dict" );
}

PyRef NewList() {
    return Checked( g_python.PyList_New( 0 ), "Failed to create list" );
}

// The runtime's datetime C interface, laid out as its header defines it.
struct DateTimeCApi {
    void* dateType;
    void* dateTimeType;
    void* timeType;
    void* deltaType;
    void* tzInfoType;
    PyObject* utc;
    PyObject* ( *dateFromDate )( int, int, int, void* );
    PyObject* ( *dateTimeFromDateAndTime )( int, int, int, int, int, int, int, PyObject*, void* );
};

// A naive datetime in UTC, whole seconds.
PyRef NewDateTime( AbsoluteTime time ) {
    auto* api = static_cast<DateTimeCApi*>(
        g_python.PyCapsule_Import( "datetime.datetime_CAPI", 0 ) );
    if ( api == nullptr ) {
        g_python.PyErr_Clear();
        throw ModuleError( "Failed to create datetime" );
    }
    std::time_t const seconds = AbsoluteTime_to_time_t( time );
    std::tm parts{};
    gmtime_r( &seconds, &parts );
    return Checked( api->dateTimeFromDateAndTime( parts.tm_year + 1900, parts.tm_mon + 1,
                                                  parts.tm_mday, parts.tm_hour, parts.tm_min,
                                                  parts.tm_sec, 0, g_python._Py_NoneStruct,
                                                  api->dateTimeType ),
                    "Failed to create datetime" );
}

void SetItem( PyObject* dict, char const* key, PyRef value ) {
    if ( g_python.PyDict_SetItemString( dict, key, value.Get() ) != 0 ) {
        g_python.PyErr_Clear();
        throw ModuleError( "Failed to set dict item" );
    }
}

void Append( PyObject* list, PyRef value ) {
    if ( g_python.PyList_Append( list, value.Get() ) != 0 ) {
        g_python.PyErr_Clear();
        throw ModuleError( "Failed to set list item" );
    }
}

// A borrowed item of a dict argument, or null.
PyObject* Item( PyObject* dict, char const* key ) {
    return g_python.PyDict_GetItemString( dict, key );
}

template <typename T>
T Or( Potential<T> const& value, T fallback ) {
    return value.Exists() ? value.Get() : fallback;
}

void Require( bool condition, char const* failure ) {
    if ( !condition ) {
        throw ModuleError( failure );
    }
}

// The function address that "func" of the arguments holds.
void* CallbackOf( PyObject* args, char const* internalError, char const* unavailable ) {
    PyObject* function = Item( args, "func" );
    Require( IsInt( function ), internalError );
    void* address = g_python.PyLong_AsVoidPtr( function );
    g_python.PyErr_Clear();
    Require( address != nullptr, unavailable );
    return address;
}

// Puts the value back when the scope ends, on every path.
template <typename T>
class Restore {
public:
    explicit Restore( T& target ) : m_target( target ), m_saved( target ) {}

    ~Restore() { m_target = m_saved; }

    Restore( Restore const& ) = delete;
    Restore& operator=( Restore const& ) = delete;

private:
    T& m_target;
    T m_saved;
};

// The module functions that the runtime calls: failures never cross into the runtime.
template <PyObject* ( KorvelPythonModule::*Member )( PyObject* )>
PyObject* Forward( PyObject*, PyObject* argument ) {
    try {
        return ( KorvelPythonModule::m_theInstance.*Member )( argument );
    } catch ( ... ) {
        std::string const text = WhatOfCaughtException();
        g_python.PyErr_SetString( *g_python.PyExc_RuntimeError, text.c_str() );
        return nullptr;
    }
}

PyObject* Version( PyObject*, PyObject* ) {
    try {
        return NewStr( ExecutableInfo::GetExeVersion() ).Release();
    } catch ( ... ) {
        std::string const text = WhatOfCaughtException();
        g_python.PyErr_SetString( *g_python.PyExc_RuntimeError, text.c_str() );
        return nullptr;
    }
}

#define KORVEL_ONE( name, member, doc ) \
    { name, &Forward<&KorvelPythonModule::member>, PY_METHOD_ONE_ARGUMENT, doc }
#define KORVEL_NONE( name, member, doc ) \
    { name, &Forward<&KorvelPythonModule::member>, PY_METHOD_NO_ARGUMENTS, doc }

PyMethodEntry g_functions[] = {
    KORVEL_ONE( "log", Log, "Log a message with given log level." ),
    KORVEL_ONE( "read", Read, "Read data." ),
    KORVEL_ONE( "write", Write, "Write data." ),
    KORVEL_ONE( "evaluate_sensor_result_by_hash", EvaluateSensorResultByHash,
                "Evaluate a sensor result given a sensor hash" ),
    KORVEL_ONE( "evaluate_sensor_result_by_name", EvaluateSensorResultByName,
                "Evaluate a sensor result given a sensor name" ),
    KORVEL_NONE( "get_quarantined_sensors", GetQuarantinedSensors,
                 "Get the list of quarantined sensors" ),
    KORVEL_ONE( "unquarantine_sensor_by_name", UnquarantineSensorByName,
                "Unquarantine a sensor by name" ),
    KORVEL_NONE( "clear_sensor_quarantine", ClearSensorQuarantine, "Unquarantine all sensors" ),
    KORVEL_ONE( "get_sensor_statistics_by_hash", GetSensorStatisticsByHash,
                "Get statistics for a sensor given a sensor hash" ),
    KORVEL_ONE( "get_sensor_statistics_by_name", GetSensorStatisticsByName,
                "Get statistics for a sensor given a sensor name" ),
    KORVEL_ONE( "get_sensor_history", GetSensorHistory,
                "Get information about recently executed sensors" ),
    { "version", &Version, PY_METHOD_ONE_ARGUMENT, "Get the executable version" },
    KORVEL_ONE( "get_config", GetConfig, "Get the configuration value for the given key" ),
    KORVEL_ONE( "set_config", SetConfig, "Set the configuration value for the given key" ),
    KORVEL_ONE( "set_config_protected", SetConfigProtected,
                "Set the configuration value for the given key as a protected string" ),
    KORVEL_ONE( "remove_config", RemoveConfig,
                "Remove the configuration item with the given key" ),
    KORVEL_ONE( "get_config_keys", GetConfigKeys, "Get a list configuration keys" ),
    { nullptr, nullptr, 0, nullptr },
};

#undef KORVEL_ONE
#undef KORVEL_NONE

PyModuleDescription g_description = {
    1,       nullptr, nullptr, 0, nullptr, "_korvel", nullptr, -1, g_functions,
    nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

void KorvelPythonModule::SetPythonLogReceiver( PythonLogReceiver* receiver ) {
    g_logReceiver = receiver;
}

void KorvelPythonModule::Reset() {
    if ( m_module != nullptr ) {
        g_python.PyDict_Clear( g_python.PyModule_GetDict( m_module ) );
        m_module = nullptr;
    }
    PyRef module( g_python.PyModule_Create2( &g_description, PY_API_VERSION ) );
    PyObject* modules = g_python.PyImport_GetModuleDict();
    if ( module.Get() == nullptr || modules == nullptr ||
         g_python.PyDict_SetItemString( modules, "_korvel", module.Get() ) != 0 ) {
        g_python.PyErr_Clear();
        throw DetailedException( "Failed to create the _korvel module" );
    }
    // The interpreter's module table holds it from here on.
    m_module = module.Get();
}

void KorvelPythonModule::Finalize() {
    if ( m_module != nullptr ) {
        g_python.PyDict_Clear( g_python.PyModule_GetDict( m_module ) );
    }
    m_module = nullptr;
}

SensorEvaluationInterface* KorvelPythonModule::SetSensorEvaluator(
    SensorEvaluationInterface* evaluator ) {
    std::swap( m_evaluator, evaluator );
    return evaluator;
}

std::uint32_t KorvelPythonModule::SetCallDepth( std::uint32_t depth ) {
    std::swap( m_callDepth, depth );
    return depth;
}

std::uint32_t KorvelPythonModule::SetExpectedSuperHash( std::uint32_t hash ) {
    std::swap( m_expectedSuperHash, hash );
    return hash;
}

SensorEvaluationInterface& KorvelPythonModule::Evaluator( char const* unavailable ) const {
    Require( m_evaluator != nullptr, unavailable );
    return *m_evaluator;
}

AppConfig& KorvelPythonModule::Settings() const {
    Require( m_settings != nullptr, "AppConfig is not set" );
    return *m_settings;
}

PyObject* KorvelPythonModule::Log( PyObject* args ) {
    Require( IsDict( args ), "Invalid log parameters." );
    PyObject* level = Item( args, "level" );
    Require( IsInt( level ), "Invalid or missing log level." );
    PyObject* message = Item( args, "message" );
    Require( IsText( message ), "Invalid or missing log message." );
    int const number = static_cast<int>( Low32( level ) & 0xFFFFFF );
    std::string const text = TextOf( message );
    KORVEL_LOG( number, text << std::endl );
    if ( g_logReceiver != nullptr ) {
        g_logReceiver->ReceivePythonLog( number, text );
    }
    return NewNone().Release();
}

PyObject* KorvelPythonModule::Read( PyObject* args ) {
    Require( IsDict( args ), "Invalid read parameters." );
    PyObject* length = Item( args, "len" );
    Require( length != nullptr && g_python.PyNumber_Check( length ) == 1,
             "No read length specified." );
    void* address = CallbackOf( args, "Unexpected internal read error.",
                                "No read callback available." );
    ssize_t wanted = g_python.PyNumber_AsSsize_t( length, nullptr );
    g_python.PyErr_Clear();
    wanted = std::min( std::max<ssize_t>( wanted, 0 ), READ_BUFFER_SIZE );
    std::vector<char> buffer( READ_BUFFER_SIZE );
    auto read = reinterpret_cast<long ( * )( long, char* )>( address );
    long const count = std::min<long>( std::max<long>( read( wanted, buffer.data() ), 0 ), wanted );
    return Checked( g_python.PyBytes_FromStringAndSize( buffer.data(), count ),
                    "Failed to create string" )
        .Release();
}

PyObject* KorvelPythonModule::Write( PyObject* args ) {
    Require( IsDict( args ), "Invalid write parameters." );
    PyObject* data = Item( args, "data" );
    Require( IsText( data ), "No write data specified." );
    void* address = CallbackOf( args, "Unexpected internal write error.",
                                "No write callback available." );
    std::string bytes;
    if ( IsInstance( data, g_python.PyBytes_Type ) ) {
        char* raw = nullptr;
        ssize_t size = 0;
        g_python.PyBytes_AsStringAndSize( data, &raw, &size );
        bytes.assign( raw, static_cast<std::size_t>( size ) );
    } else {
        bytes = TextOf( data );
    }
    auto write = reinterpret_cast<long ( * )( long, char const* )>( address );
    return NewInt( write( static_cast<long>( bytes.size() ), bytes.data() ) ).Release();
}

// A sensor set changed since the caller's evaluation started refuses every nested evaluation.
void KorvelPythonModule::EvaluatorOfThisSensorSet() const {
    Require( Evaluator( "Sensor evaluation is not available" ).GetSuperHashNoTemp() ==
                 m_expectedSuperHash,
             "Sensor hash validation failed" );
}

PyObject* KorvelPythonModule::EvaluateSensorResultByHash( PyObject* args ) {
    EvaluatorOfThisSensorSet();
    Require( IsDict( args ), "Invalid evaluate_sensor_by_hash parameters." );
    PyObject* hash = Item( args, "hash" );
    Require( IsInt( hash ), "Missing evaluate_sensor_result_by_hash hash parameters." );
    return EvaluateFound( args, Low32( hash ) );
}

PyObject* KorvelPythonModule::EvaluateSensorResultByName( PyObject* args ) {
    EvaluatorOfThisSensorSet();
    Require( IsDict( args ), "Invalid evaluate_sensor_result_by_name parameters." );
    PyObject* name = Item( args, "name" );
    Require( IsText( name ), "Invalid or missing evaluate_sensor_by_name name parameter." );
    return EvaluateFound( args, HashedString::HashWithCaseFlag( TextOf( name ), false ) );
}

PyObject* KorvelPythonModule::EvaluateFound( PyObject* args, std::uint32_t hash ) {
    PyObject* params = Item( args, "params" );
    Require( params == nullptr || IsDict( params ),
             "Sensors parameters missing or not of type dict." );
    SensorEvaluationData definition;
    Require( m_evaluator->GetSensorToEvaluate( definition, hash ), "Sensor not found." );

    std::uint32_t const depth = m_callDepth;
    Restore<std::uint32_t> restoreDepth( m_callDepth );
    m_callDepth = depth + 1;
    Require( m_evaluator->maxSensorCallDepth >= depth + 1, "Maximum sensor call depth exceeded" );
    if ( params != nullptr ) {
        std::vector<SensorParameterValue> values;
        ssize_t position = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while ( g_python.PyDict_Next( params, &position, &key, &value ) ) {
            std::string const name = TextOf( key );
            values.push_back(
                { "||" + name + "||",
                  PercentEncodedString::MakePercentEncodedString( TextOf( value ) )
                      .EncodedString() } );
        }
        definition.SubstituteParameters( values, definition.name, 0 );
    }

    // The nested evaluation opens its own sub-interpreter on this thread: it must find the
    // interpreter lock free and must not empty this script's module.
    PyObject* module = m_module;
    m_module = nullptr;
    PyState* saved = g_python.PyEval_SaveThread();
    SensorEvaluationResult result;
    try {
        result = m_evaluator->EvaluateSensor( definition, depth + 1, SensorEvaluationMode::Normal );
    } catch ( ... ) {
        g_python.PyEval_RestoreThread( saved );
        m_module = module;
        throw;
    }
    g_python.PyEval_RestoreThread( saved );
    m_module = module;

    std::string joined;
    for ( std::size_t i = 0; i < result.Strings().size(); ++i ) {
        joined += ( i == 0 ? "" : "\n" ) + result.Strings()[i];
    }
    return NewStr( joined ).Release();
}

PyObject* KorvelPythonModule::GetQuarantinedSensors( PyObject* ) {
    SensorEvaluationInterface& evaluator = Evaluator( "Sensor quarantine is not available" );
    PyRef list = NewList();
    for ( QuarantinedSensor const& sensor : evaluator.GetQuarantinedSensors() ) {
        PyRef entry = NewDict();
        SetItem( entry.Get(), "id", NewUnsigned( sensor.sensorId ) );
        SetItem( entry.Get(), "name", NewStr( sensor.name ) );
        SetItem( entry.Get(), "quarantined_time", NewDateTime( sensor.quarantinedTime ) );
        SetItem( entry.Get(), "quarantined_reason", NewStr( sensor.reason ) );
        Append( list.Get(), std::move( entry ) );
    }
    return list.Release();
}

PyObject* KorvelPythonModule::UnquarantineSensorByName( PyObject* name ) {
    SensorEvaluationInterface& evaluator = Evaluator( "Sensor quarantine is not available" );
    Require( IsText( name ), "Invalid name: must be a string" );
    return NewBool( evaluator.RemoveFromQuarantine( HashedString::Hash( TextOf( name ) ) ) )
        .Release();
}

PyObject* KorvelPythonModule::ClearSensorQuarantine( PyObject* ) {
    Evaluator( "Sensor quarantine is not available" ).ClearQuarantine();
    return NewNone().Release();
}

PyObject* KorvelPythonModule::GetSensorStatisticsByHash( PyObject* hash ) {
    Evaluator( "Sensor statistics are not available" );
    Require( IsInt( hash ), "Invalid hash: must be an integer" );
    return GetSensorStats( Low32( hash ) );
}

PyObject* KorvelPythonModule::GetSensorStatisticsByName( PyObject* name ) {
    Evaluator( "Sensor statistics are not available" );
    Require( IsText( name ), "Invalid name: must be a string" );
    return GetSensorStats( HashedString::Hash( TextOf( name ) ) );
}

PyObject* KorvelPythonModule::GetSensorStats( std::uint32_t hash ) {
    auto found = m_evaluator->GetStatistics( hash );
    QueryMessage314::SensorStats stats;
    AbsoluteTime last = Zero_of_time_t();
    if ( found.Exists() ) {
        last = found.Get().first;
        stats = found.Get().second;
    }
    PyRef dict = NewDict();
    SetItem( dict.Get(), "id", NewUnsigned( hash ) );
    SetItem( dict.Get(), "execution_count", NewUnsigned( Nearby<std::uint32_t>( stats.count() ) ) );
    SetItem( dict.Get(), "last_executed", NewDateTime( last ) );
    SetItem( dict.Get(), "real_ms_min", NewFloat( stats.real_ms_min() ) );
    SetItem( dict.Get(), "real_ms_max", NewFloat( stats.real_ms_max() ) );
    struct {
        char const* average;
        char const* deviation;
        double mean;
        double variance;
    } const pairs[] = {
        { "real_ms_avg", "real_ms_std", stats.real_ms_avg(), stats.real_ms_var() },
        { "user_ms_avg", "user_ms_std", stats.user_ms_avg(), stats.user_ms_var() },
        { "sys_ms_avg", "sys_ms_std", stats.sys_ms_avg(), stats.sys_ms_var() },
        { "read_bytes_avg", "read_bytes_std", stats.read_bytes_avg(), stats.read_bytes_var() },
        { "write_bytes_avg", "write_bytes_std", stats.write_bytes_avg(), stats.write_bytes_var() },
        { "other_bytes_avg", "other_bytes_std", stats.other_bytes_avg(), stats.other_bytes_var() },
    };
    for ( auto const& pair : pairs ) {
        SetItem( dict.Get(), pair.average, NewFloat( pair.mean ) );
        SetItem( dict.Get(), pair.deviation, NewFloat( std::sqrt( pair.variance ) ) );
    }
    return dict.Release();
}

PyObject* KorvelPythonModule::GetSensorHistory( PyObject* count ) {
    SensorEvaluationInterface& evaluator = Evaluator( "Sensor history is not available" );
    Require( IsInt( count ), "Invalid count: must be an integer" );
    unsigned const wanted = Low32( count );
    PyRef list = NewList();
    for ( SensorHistoryItem const& item : evaluator.GetSensorHistory( wanted ) ) {
        PyRef entry = NewDict();
        PyObject* d = entry.Get();
        SetItem( d, "id", NewUnsigned( item.sensorId ) );
        SetItem( d, "content_hash", NewUnsigned( item.contentHash ) );
        SetItem( d, "is_temp_sensor", NewBool( item.sourceId.Exists() ) );
        SetItem( d, "name", NewStr( item.name ) );
        SetItem( d, "source_id", NewUnsigned( Or( item.sourceId, 0u ) ) );
        SetItem( d, "source_content_hash", NewUnsigned( Or( item.sourceContentHash, 0u ) ) );
        SetItem( d, "source_name", NewStr( Or( item.sourceName, std::string() ) ) );
        SetItem( d, "executed_time", NewDateTime( item.executedTime ) );
        SetItem( d, "string_count", NewInt( item.uniqueStringCount ) );
        SetItem( d, "total_string_bytes", NewInt( item.totalStringBytes ) );
        SetItem( d, "error_message", NewStr( Or( item.errorMessage, std::string() ) ) );
        SetItem( d, "real_ms", NewFloat( item.elapsedTime / 0.001 ) );
        SetItem( d, "user_ms", NewFloat( item.userTime / 0.001 ) );
        SetItem( d, "sys_ms", NewFloat( item.sysTime / 0.001 ) );
        SetItem( d, "read_bytes", NewUnsigned( static_cast<std::uint64_t>( item.readBytes ) ) );
        SetItem( d, "write_bytes", NewUnsigned( static_cast<std::uint64_t>( item.writeBytes ) ) );
        SetItem( d, "other_bytes", NewUnsigned( static_cast<std::uint64_t>( item.otherBytes ) ) );
        PyRef parameters = NewDict();
        if ( item.parameters.Exists() ) {
            for ( SensorParameterValue const& parameter : item.parameters.Get() ) {
                SetItem( parameters.Get(), parameter.key.c_str(), NewStr( parameter.value ) );
            }
        }
        SetItem( d, "parameters", std::move( parameters ) );
        Append( list.Get(), std::move( entry ) );
    }
    return list.Release();
}

PyObject* KorvelPythonModule::GetConfig( PyObject* args ) {
    AppConfig& settings = Settings();
    Require( IsDict( args ), "Invalid get_config parameters." );
    PyObject* key = Item( args, "key" );
    Require( IsText( key ), "Invalid or missing config key." );
    Potential<AppConfigValue> const value = settings.GetValue( TextOf( key ) );
    if ( !value.Exists() ) {
        return NewNone().Release();
    }
    if ( value.Get().IsNumeric() ) {
        return NewUnsigned( value.Get().GetNumeric() ).Release();
    }
    if ( value.Get().IsProtectedString() ) {
        ProtectedString const secret = value.Get().GetProtectedString();
        auto const& text = secret.GetUnsafeString();
        return NewStr( std::string( text.data(), text.size() ) ).Release();
    }
    return NewStr( value.Get().GetString() ).Release();
}

std::string KorvelPythonModule::WritableKey( PyObject* args, char const* invalidArgs ) {
    Settings();
    Require( IsDict( args ), invalidArgs );
    PyObject* key = Item( args, "key" );
    Require( IsText( key ), "Invalid or missing config key." );
    std::string const name = TextOf( key );
    if ( !IsSensorWritableSetting( name ) ) {
        throw ModuleError( "Setting '" + name + "' may not be changed by a sensor" );
    }
    return name;
}

PyObject* KorvelPythonModule::SetConfig( PyObject* args ) {
    std::string const key = WritableKey( args, "Invalid set_config parameters." );
    PyObject* value = Item( args, "value" );
    Require( value != nullptr, "Missing config value." );
    if ( IsInt( value ) ) {
        unsigned const number = Low32( value );
        m_settings->SetNumeric( key, number );
    } else if ( IsText( value ) ) {
        m_settings->SetString( key, TextOf( value ) );
    } else {
        throw ModuleError( "Invalid config value for key '" + key +
                           "': neither a numeric or a string value" );
    }
    return NewNone().Release();
}

PyObject* KorvelPythonModule::SetConfigProtected( PyObject* args ) {
    std::string const key = WritableKey( args, "Invalid set_config parameters." );
    PyObject* value = Item( args, "value" );
    Require( value != nullptr, "Missing config value." );
    if ( !IsText( value ) ) {
        throw ModuleError( "Invalid config value for key '" + key + "': not a string value" );
    }
    std::string text = TextOf( value );
    m_settings->SetProtectedString(
        key, ProtectedString( text, DataProtection::GetDefaultProtectorType() ) );
    return NewNone().Release();
}

PyObject* KorvelPythonModule::RemoveConfig( PyObject* args ) {
    std::string const key = WritableKey( args, "Invalid remove_config parameters." );
    m_settings->Remove( key );
    return NewNone().Release();
}

PyObject* KorvelPythonModule::GetConfigKeys( PyObject* args ) {
    AppConfig& settings = Settings();
    Require( IsDict( args ), "Invalid get_config_keys parameters." );
    PyObject* prefix = Item( args, "key_prefix" );
    Require( prefix != nullptr && ( IsNone( prefix ) || IsText( prefix ) ), "Invalid key prefix." );
    std::set<std::string> const keys =
        IsNone( prefix ) ? settings.GetRootKeys() : settings.GetChildKeys( TextOf( prefix ) );
    PyRef list = NewList();
    for ( std::string const& key : keys ) {
        Append( list.Get(), NewStr( key ) );
    }
    return list.Release();
}

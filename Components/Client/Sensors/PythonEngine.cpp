// PythonEngine.cpp - the runtime bound by name from the system library, sub-interpreter scopes,
// program assembly and result reading.

#include "Client/Sensors/PythonEngine.h"

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>

#include "Client/Sensors/KorvelPythonModule.h"
#include "Client/Sensors/PythonApi.h"
#include "Client/Sensors/ScriptChild.h"
#include "Client/Sensors/ScriptChildLoop.h"
#include "Client/Sensors/SensorEvaluationResult.h"
#include "Foundation/DynamicLibrary.h"
#include "Foundation/LogStream.h"
#include "Runtime/Clock.h"

char const* const SYSTEM_PYTHON_LIBRARY = "/usr/lib/x86_64-linux-gnu/libpython3.11.so.1.0";
char const* const SYSTEM_PYTHON_SITE_MODULE = "/usr/lib/python3.11/site.py";

namespace {

constexpr int FILE_INPUT = 257;

std::atomic<bool> g_available{ true };
bool g_loadAttempted = false;
bool g_started = false;
// Never closed: the runtime and its allocations live until the process ends.
DynamicLibrary* volatile g_library = nullptr;
std::recursive_mutex g_evaluationMutex;
std::mutex g_initializationMutex;
std::atomic<bool> g_leftoverThreadsEndProcess{ false };
std::atomic<double> g_leftoverThreadWait{ 60.0 };

// The text form of an object; empty when it has none.
std::string TextOf( PyObject* object ) {
    PyRef text( g_python.PyObject_Str( object ) );
    if ( text.Get() == nullptr ) {
        g_python.PyErr_Clear();
        return std::string();
    }
    ssize_t size = 0;
    char const* bytes = g_python.PyUnicode_AsUTF8AndSize( text.Get(), &size );
    if ( bytes == nullptr ) {
        g_python.PyErr_Clear();
        return std::string();
    }
    return std::string( bytes, static_cast<std::size_t>( size ) );
}

void RunIgnoringResult( char const* code, PyObject* globals ) {
    PyRef result( g_python.PyRun_StringFlags( code, FILE_INPUT, globals, globals, nullptr ) );
    if ( result.Get() == nullptr ) {
        g_python.PyErr_Clear();
    }
}

char const* const RUN_EXIT_FUNCTIONS = "try:\n    atexit._run_exitfuncs()\nexcept:\n    pass\n";

// The evaluation mutex, the interpreter lock on this thread and a new sub-interpreter.
class ScopedPythonInterpreter {
public:
    explicit ScopedPythonInterpreter( Clock& clock )
        : m_clock( clock ), m_lock( g_evaluationMutex ) {
        if ( !g_available ) {
            throw PythonInitializationException( "Python is unavailable" );
        }
        m_gil = g_python.PyGILState_Ensure();
        m_outer = g_python.PyThreadState_Get();
        m_thread = g_python.Py_NewInterpreter();
        if ( m_thread == nullptr ) {
            g_python.PyThreadState_Swap( m_outer );
            g_python.PyGILState_Release( m_gil );
            throw PythonEvaluationException( "Failed to create a Python sub-interpreter." );
        }
        m_interpreter = g_python.PyThreadState_GetInterpreter( m_thread );
        try {
            KorvelPythonModule::m_theInstance.Reset();
        } catch ( ... ) {
            g_python.Py_EndInterpreter( m_thread );
            g_python.PyThreadState_Swap( m_outer );
            g_python.PyGILState_Release( m_gil );
            throw;
        }
    }

    ~ScopedPythonInterpreter() {
        KorvelPythonModule::m_theInstance.Finalize();
        if ( m_keepInterpreter ) {
            // Its threads keep running under the shared interpreter lock; it is never ended.
            g_python.PyThreadState_Swap( m_outer );
        } else {
            g_python.Py_EndInterpreter( m_thread );
            g_python.PyThreadState_Swap( m_outer );
        }
        g_python.PyGILState_Release( m_gil );
    }

    bool OtherPyThreadsExist() const {
        return g_python.PyInterpreterState_ThreadHead( m_interpreter ) != m_thread ||
               g_python.PyThreadState_Next( m_thread ) != nullptr;
    }

    void WaitForOtherPyThreadsToExit( TimeDifference maximum ) {
        KORVEL_LOG( 0, "Other python threads still exist. Waiting up to "
                           << maximum.Seconds() << " seconds for them to exit." );
        MonotonicTime const deadline = m_clock.NowMonotonic() + maximum;
        TimeDifference delay( 0.001 );
        while ( OtherPyThreadsExist() && m_clock.NowMonotonic() < deadline ) {
            PyState* saved = g_python.PyEval_SaveThread();
            m_clock.SleepFor( delay );
            delay = TimeDifference( std::min( 0.1, delay.Seconds() * 2 ) );
            g_python.PyEval_RestoreThread( saved );
        }
    }

    // Ending a sub-interpreter that still has threads blocks on the non-daemon ones and aborts
    // the process for the rest, so the evaluation fails instead.
    void CheckLeftoverThreads( std::uint32_t timeoutMilliseconds ) {
        if ( !OtherPyThreadsExist() ) {
            return;
        }
        double wait = g_leftoverThreadWait.load();
        if ( g_leftoverThreadsEndProcess ) {
            // The parent gives up on the answer at the sensor's time-out; answer well before.
            wait = std::min( wait, timeoutMilliseconds * 0.001 / 2 );
        }
        WaitForOtherPyThreadsToExit( TimeDifference( wait ) );
        if ( !OtherPyThreadsExist() ) {
            return;
        }
        m_keepInterpreter = true;
        std::string const text = "Sensor left Python threads running";
        if ( g_leftoverThreadsEndProcess ) {
            throw ScriptChildMustEnd( text );
        }
        KORVEL_LOG( 0, text << "; its Python sub-interpreter is left alive" );
        throw PythonEvaluationException( text );
    }

    PyObject* MainGlobals() const {
        PyObject* main = g_python.PyImport_AddModule( "__main__" );
        if ( main == nullptr ) {
            g_python.PyErr_Clear();
            throw PythonEvaluationException( "Failed to get Python __main__ module." );
        }
        return g_python.PyModule_GetDict( main );
    }

private:
    Clock& m_clock;
    std::lock_guard<std::recursive_mutex> m_lock;
    int m_gil = 0;
    PyState* m_outer = nullptr;
    PyState* m_thread = nullptr;
    PyState* m_interpreter = nullptr;
    bool m_keepInterpreter = false;
};

// Installs the evaluation's evaluator, call depth and expected super hash in the module and puts
// the earlier ones back.
class ModuleValues {
public:
    ModuleValues( SensorEvaluationInterface* evaluator,
                  std::uint32_t callDepth,
                  std::uint32_t expectedSuperHash )
        : m_evaluator( KorvelPythonModule::m_theInstance.SetSensorEvaluator( evaluator ) ),
          m_callDepth( KorvelPythonModule::m_theInstance.SetCallDepth( callDepth ) ),
          m_expectedSuperHash(
              KorvelPythonModule::m_theInstance.SetExpectedSuperHash( expectedSuperHash ) ) {}

    ~ModuleValues() {
        KorvelPythonModule::m_theInstance.SetSensorEvaluator( m_evaluator );
        KorvelPythonModule::m_theInstance.SetCallDepth( m_callDepth );
        KorvelPythonModule::m_theInstance.SetExpectedSuperHash( m_expectedSuperHash );
    }

    ModuleValues( ModuleValues const& ) = delete;
    ModuleValues& operator=( ModuleValues const& ) = delete;

private:
    SensorEvaluationInterface* m_evaluator;
    std::uint32_t m_callDepth;
    std::uint32_t m_expectedSuperHash;
};

std::string ReadResult( PyObject* globals, bool requireStringResult, bool& found ) {
    found = false;
    PyObject* korvel = g_python.PyDict_GetItemString( globals, "korvel" );
    if ( korvel == nullptr ) {
        return std::string();
    }
    PyRef result( g_python.PyObject_GetAttrString( korvel, "result" ) );
    if ( result.Get() == nullptr ) {
        g_python.PyErr_Clear();
        return std::string();
    }
    std::string text;
    if ( g_python.PyObject_IsInstance( result.Get(), g_python.PyUnicode_Type ) == 1 ) {
        ssize_t size = 0;
        char const* bytes = g_python.PyUnicode_AsUTF8AndSize( result.Get(), &size );
        if ( bytes == nullptr ) {
            g_python.PyErr_Clear();
            throw PythonEvaluationException( "Unexpected error." );
        }
        text.assign( bytes, static_cast<std::size_t>( size ) );
    } else if ( g_python.PyObject_IsInstance( result.Get(), g_python.PyBytes_Type ) == 1 ) {
        char* bytes = nullptr;
        ssize_t size = 0;
        if ( g_python.PyBytes_AsStringAndSize( result.Get(), &bytes, &size ) != 0 ) {
            g_python.PyErr_Clear();
            throw PythonEvaluationException( "Unexpected error." );
        }
        text.assign( bytes, static_cast<std::size_t>( size ) );
    } else {
        g_python.PyErr_Clear();
        (void)requireStringResult;
        return std::string();
    }
    found = true;
    return text.substr( 0, text.find( '\0' ) );
}

}  // namespace

void SetPythonLeftoverThreadsEndProcess( bool endProcess ) {
    g_leftoverThreadsEndProcess = endProcess;
}

void SetPythonLeftoverThreadWait( TimeDifference wait ) {
    g_leftoverThreadWait = wait.Seconds();
}

bool IsPythonAvailable() {
    return g_available;
}

void InitializePython( std::string const& libraryPath,
                       std::string const& siteModulePath,
                       AppConfig* settings ) {
    std::lock_guard<std::mutex> lock( g_initializationMutex );
    {
        std::lock_guard<std::recursive_mutex> evaluations( g_evaluationMutex );
        KorvelPythonModule::m_theInstance.SetAppConfig( settings );
    }
    if ( ::access( libraryPath.c_str(), F_OK ) != 0 ) {
        g_available = false;
        throw PythonInitializationException(
            "No isolated Python installation found alongside the client executable at " +
            libraryPath );
    }
    if ( ::access( siteModulePath.c_str(), F_OK ) != 0 &&
         ::access( ( siteModulePath + "c" ).c_str(), F_OK ) != 0 ) {
        throw PythonInitializationException(
            "No Python site module found alongside the client executable at " + siteModulePath );
    }
    if ( !g_loadAttempted ) {
        g_loadAttempted = true;
        try {
            // Global, so the runtime's extension modules find its symbols.
            Owned<DynamicLibrary*> library = DynamicLibrary::Load( libraryPath, true );
            BindPythonApi( *library );
            g_library = library.Release();
            g_available = true;
        } catch ( ... ) {
            KORVEL_LOG( 10, "Failed to load python: " << WhatOfCaughtException() );
            g_available = false;
        }
    }
    if ( !g_available ) {
        throw PythonInitializationException( "Python is not available on this system." );
    }
    if ( g_started || g_python.Py_IsInitialized() ) {
        return;
    }
    *g_python.Py_IgnoreEnvironmentFlag = 1;
    g_python.Py_InitializeEx( 0 );
    if ( !g_python.Py_IsInitialized() ) {
        throw PythonInitializationException( "Python initialization failed." );
    }
    g_started = true;
    // Evaluating threads take the interpreter lock for themselves.
    g_python.PyEval_SaveThread();
}

void TerminatePython() {
    std::lock_guard<std::recursive_mutex> evaluations( g_evaluationMutex );
    KorvelPythonModule::m_theInstance.SetAppConfig( nullptr );
}

namespace {

bool IsBlank( std::string const& line ) {
    return std::all_of( line.begin(), line.end(),
                        []( char c ) { return std::isspace( static_cast<unsigned char>( c ) ); } );
}

// "from", whitespace, "__future__", whitespace, "import", whitespace, anything; any case.
bool IsFutureImport( std::string const& line ) {
    std::string lower;
    for ( char c : line ) {
        lower += static_cast<char>( std::tolower( static_cast<unsigned char>( c ) ) );
    }
    std::size_t at = 0;
    auto word = [&]( char const* text ) {
        std::string const w( text );
        if ( lower.compare( at, w.size(), w ) != 0 ) {
            return false;
        }
        at += w.size();
        return true;
    };
    auto spaces = [&] {
        std::size_t const from = at;
        while ( at < lower.size() && std::isspace( static_cast<unsigned char>( lower[at] ) ) ) {
            ++at;
        }
        return at > from;
    };
    return word( "from" ) && spaces() && word( "__future__" ) && spaces() && word( "import" ) &&
           spaces();
}

}  // namespace

std::string AssemblePythonProgram( std::string const& script ) {
    std::string working = script + "\n";
    std::string program;
    std::string::size_type feed;
    while ( ( feed = working.find( '\n' ) ) != std::string::npos ) {
        std::string const line = working.substr( 0, feed + 1 );
        if ( IsFutureImport( line ) ) {
            program += line;
        } else if ( !IsBlank( line ) ) {
            break;
        }
        working.erase( 0, feed + 1 );
    }
    return program + KORVEL_PYTHON_PRELUDE + working;
}

void EvaluatePythonQuery( SensorEvaluationInterface* evaluator,
                          std::string const& query,
                          std::vector<std::string>& results,
                          bool /*transcodeFlag*/,
                          std::uint32_t timeoutMilliseconds,
                          std::uint32_t expectedSuperHash,
                          Clock& clock,
                          std::uint32_t callDepth,
                          bool requireStringResult ) {
    if ( !g_available ) {
        throw PythonEvaluationException( "Python is not available on this system." );
    }
    if ( !g_started ) {
        throw PythonEvaluationException( "Python is not initialized." );
    }
    ScopedPythonInterpreter scope( clock );
    // A nested evaluation leaves the outer one's values as it found them.
    ModuleValues const values( evaluator, callDepth, expectedSuperHash );
    PyObject* globals = scope.MainGlobals();
    // No caller supplies a byte channel: the module refuses read and write.
    PyRef zero( g_python.PyLong_FromLongLong( 0 ) );
    if ( zero.Get() == nullptr ||
         g_python.PyDict_SetItemString( globals, "_korvel_read_func", zero.Get() ) != 0 ||
         g_python.PyDict_SetItemString( globals, "_korvel_write_func", zero.Get() ) != 0 ) {
        g_python.PyErr_Clear();
        throw PythonEvaluationException( "Unexpected error." );
    }
    std::string const program = AssemblePythonProgram( query );
    PyRef run( g_python.PyRun_StringFlags( program.c_str(), FILE_INPUT, globals, globals, nullptr ) );
    if ( run.Get() == nullptr ) {
        PyRef type, value, trace;
        g_python.PyErr_Fetch( type.Out(), value.Out(), trace.Out() );
        RunIgnoringResult( RUN_EXIT_FUNCTIONS, globals );
        bool accepted = false;
        std::string message = "Unexpected error.";
        if ( value.Get() != nullptr ) {
            message = TextOf( value.Get() );
        }
        if ( type.Get() != nullptr && value.Get() != nullptr &&
             g_python.PyErr_GivenExceptionMatches( type.Get(), *g_python.PyExc_SystemExit ) ) {
            accepted = !message.empty() && message[0] == '0';
        }
        if ( !accepted ) {
            scope.CheckLeftoverThreads( timeoutMilliseconds );
            throw PythonEvaluationException( message );
        }
    } else {
        RunIgnoringResult( RUN_EXIT_FUNCTIONS, globals );
    }
    bool found = false;
    std::string const text = ReadResult( globals, requireStringResult, found );
    scope.CheckLeftoverThreads( timeoutMilliseconds );
    if ( found ) {
        results = ParseSensorResult( text );
    } else if ( requireStringResult ) {
        throw PythonEvaluationException(
            "Unexpected korvel.result type. Expected str or unicode." );
    }
}

ScriptChildPythonEvaluator MakeScriptChildPythonEvaluator( Clock& clock ) {
    return [&clock]( SensorEvaluationInterface& evaluator,
                     ScriptChildPythonRequest const& request ) {
        std::vector<std::string> results;
        EvaluatePythonQuery( &evaluator, request.script, results, request.transcodeFlag,
                             request.timeoutMilliseconds, request.sensorSuperHash, clock, 0,
                             true );
        return results;
    };
}

EmbeddedPythonSensorRunner::EmbeddedPythonSensorRunner( SensorEvaluationInterface* evaluator,
                                                        Clock& clock,
                                                        ScriptChild* scriptChild )
    : m_evaluator( evaluator ), m_clock( clock ), m_scriptChild( scriptChild ) {}

SensorEvaluationResult EmbeddedPythonSensorRunner::Run( std::string const& body,
                                                        bool transcodeFlag,
                                                        TimeDifference timeout,
                                                        std::uint32_t superHash,
                                                        std::uint32_t callDepth,
                                                        SensorEvaluationMode /*mode*/ ) {
    if ( m_scriptChild != nullptr && GetUsePythonScriptProcessFlag() ) {
        return m_scriptChild->Run( timeout, body, "Python", transcodeFlag, superHash );
    }
    MonotonicTime const start = m_clock.NowMonotonic();
    std::vector<std::string> results;
    try {
        EvaluatePythonQuery( m_evaluator, body, results, transcodeFlag,
                             ScriptChildTimeoutMilliseconds( timeout ), superHash, m_clock,
                             callDepth, true );
    } catch ( DetailedException const& e ) {
        SensorEvaluationResult::Times times;
        times.elapsedTime = m_clock.NowMonotonic() - start;
        return SensorEvaluationResult::Failure( e.what(), times );
    }
    SensorEvaluationResult::Times times;
    times.elapsedTime = m_clock.NowMonotonic() - start;
    return SensorEvaluationResult::Ok( results, times );
}

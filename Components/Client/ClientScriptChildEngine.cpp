// ClientScriptChildEngine.cpp - the script child's engine over the embedded Python runtime.

#include "Client/ClientScriptChildEngine.h"

#include "Client/Sensors/Posix/UnixSensorEvaluation.h"
#include "Client/Sensors/PythonEngine.h"
#include "Client/Sensors/ScriptChildLoop.h"
#include "Client/Sensors/SensorDatabase.h"

ClientScriptChildEngine::ClientScriptChildEngine( ChildProcessModel& processModel,
                                                  ThreadModel& threadModel,
                                                  Clock& clock,
                                                  StopEvent const& stop,
                                                  SensorEnvironment const& environment,
                                                  AppConfig* settings )
    : m_processModel( processModel ),
      m_threadModel( threadModel ),
      m_clock( clock ),
      m_stop( stop ),
      m_environment( environment ),
      m_settings( settings ) {}

ClientScriptChildEngine::~ClientScriptChildEngine() = default;

void ClientScriptChildEngine::InitializePython( std::string const&, std::string const& ) {
    try {
        ::InitializePython( SYSTEM_PYTHON_LIBRARY, SYSTEM_PYTHON_SITE_MODULE, m_settings );
    } catch ( PythonInitializationException const& e ) {
        throw PythonUnavailable( e.what() );
    }
    // A sensor that leaves threads behind costs this process, not the evaluation's caller.
    SetPythonLeftoverThreadsEndProcess( true );
}

void ClientScriptChildEngine::TerminatePython() {
    ::TerminatePython();
}

void ClientScriptChildEngine::OpenSensorDatabase( std::string const& path ) {
    m_database = std::make_unique<SensorDatabase>( path );
}

void ClientScriptChildEngine::Serve( ChildProcessSource& requests,
                                     ChildProcessSink& responses,
                                     ScriptChildSettings const& settings ) {
    EmbeddedPythonSensorRunner python( nullptr, m_clock, nullptr );
    {
        UnixSensorEvaluationInterface evaluator(
            m_processModel, m_threadModel, m_clock, OptionalRef<PythonSensorRunner>( python ),
            *m_database, settings.qnaFolder, settings.vbFolder, m_stop, settings.enablePython,
            settings.maxSensorCallDepth, true, m_environment );
        python.SetEvaluator( &evaluator );
        RunScriptChild( requests, responses, evaluator, m_clock, m_stop,
                        MakeScriptChildPythonEvaluator( m_clock ) );
    }
    m_database.reset();
}

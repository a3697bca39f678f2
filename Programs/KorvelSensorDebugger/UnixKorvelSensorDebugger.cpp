// UnixKorvelSensorDebugger.cpp - the Linux engines and evaluation interface of the debugger.

#include "UnixKorvelSensorDebugger.h"

#include <stdlib.h>

#include <boost/filesystem/operations.hpp>

#include "Client/ClientCommands.h"
#include "Client/Sensors/Posix/UnixSensorEvaluation.h"
#include "Client/Sensors/PythonEngine.h"
#include "Foundation/Exceptions.h"
#include "Foundation/StringUtilities.h"

namespace {

char const* const PYTHON_ENGINE = "InternalPython";
char const* const SHELL_ENGINE = "UnixShell";

// A folder only this user can reach: the evaluation refuses any other for its script files.
std::string MakePrivateFolder() {
    char const* temp = getenv( "TMPDIR" );
    std::string pattern = std::string( temp != nullptr && *temp != '\0' ? temp : "/tmp" ) +
                          "/KorvelSensorDebugger-XXXXXX";
    if ( mkdtemp( pattern.data() ) == nullptr ) {
        throw DetailedException( "Unable to create a folder for sensor scripts: " +
                                 ErrnoToString( errno ) );
    }
    return pattern;
}

}  // namespace

UnixKorvelSensorDebugger::UnixKorvelSensorDebugger() : m_scriptFolder( MakePrivateFolder() ) {}

UnixKorvelSensorDebugger::~UnixKorvelSensorDebugger() {
    boost::system::error_code ignored;
    boost::filesystem::remove_all( m_scriptFolder, ignored );
}

std::string UnixKorvelSensorDebugger::GetDefaultEngine() const {
    return PYTHON_ENGINE;
}

std::vector<std::string> UnixKorvelSensorDebugger::GetEngineNames() const {
    return { PYTHON_ENGINE, SHELL_ENGINE };
}

std::string UnixKorvelSensorDebugger::MakeSensorScript( std::string const& engine,
                                                        std::string const& source ) const {
    if ( engine == PYTHON_ENGINE ) {
        return WrapScriptForSensorRun( engine, source );
    }
    if ( engine == SHELL_ENGINE ) {
        return WrapScriptForSensorRun( "", source );
    }
    throw DetailedException( "Unknown engine: " + engine );
}

std::unique_ptr<SensorEvaluationInterface> UnixKorvelSensorDebugger::CreateEvaluationInterface() {
    // Python sensors go to the script child when there is one, else run in this process.
    m_python = std::make_unique<EmbeddedPythonSensorRunner>( nullptr, m_clock, GetScriptChildRef() );
    SetUsePythonScriptProcessFlag( GetScriptChildRef() != nullptr );
    auto evaluator = std::make_unique<UnixSensorEvaluationInterface>(
        m_processModel, m_threadModel, m_clock, OptionalRef<PythonSensorRunner>( *m_python ),
        m_database, m_scriptFolder, m_scriptFolder, m_stop, true, 5, false, m_environment );
    m_python->SetEvaluator( evaluator.get() );
    return evaluator;
}

// UnixKorvelSensorDebugger.h - the Linux engines of the sensor debugger: Python through the
// embedded engine (in the script child unless told otherwise) and the shell.

#pragma once

#include <memory>

#include "KorvelSensorDebugger.h"

class EmbeddedPythonSensorRunner;

class UnixKorvelSensorDebugger : public KorvelSensorDebugger {
public:
    UnixKorvelSensorDebugger();
    ~UnixKorvelSensorDebugger() override;

    std::string GetDefaultEngine() const override;
    std::vector<std::string> GetEngineNames() const override;
    std::string MakeSensorScript( std::string const& engine,
                                  std::string const& source ) const override;
    std::unique_ptr<SensorEvaluationInterface> CreateEvaluationInterface() override;

private:
    // Shell sensors' files go to a folder of this process's own, removed at the end.
    std::string m_scriptFolder;
    std::unique_ptr<EmbeddedPythonSensorRunner> m_python;
};

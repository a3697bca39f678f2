// DatabaseCleaner.h - the purge and clean jobs that run the database's own cleaning procedures.

#pragma once

#include <atomic>
#include <string>

#include "Runtime/AbsoluteTime.h"
#include "Runtime/TimeDifference.h"
#include "Server/Database/KorvelDatabaseQuery.h"

class Clock;
class DatabaseConnectionPool;
class SAConnection;
class SQLConnector;
class ServerDiagnosticData;
class StopInterface;

// Runs the stored procedures that purge old action, question and temporary sensor data, and the
// lighter clean_database procedure, and keeps the start time and duration of each step's last
// run for the diagnostics. The purge job and the clean job may run at once on different threads
// and connectors while diagnostics are read: the figures are atomics, each read whole, though a
// start time may belong to a run whose duration has not yet been stored.
class DatabaseCleaner {
public:
    // Every start time and duration 0.
    explicit DatabaseCleaner( Clock& clock );

    DatabaseCleaner( DatabaseCleaner const& ) = delete;
    DatabaseCleaner& operator=( DatabaseCleaner const& ) = delete;

    // One step each: the start time is stored, the procedure runs (retried once after a
    // reconnect) and its duration is stored. A failure propagates and leaves the old duration.
    void PurgeActionData( SQLConnector& connector );
    void PurgeQuestionData( SQLConnector& connector );
    void PurgeTempSensorData( SQLConnector& connector );
    void ExecuteCleanDatabaseProcedure( SQLConnector& connector );

    // The purge job: the three purges on one lent connector, each failure logged and the next
    // step run, then last_clean_database_date set. A stop skips the steps left. Throws only when
    // the pool cannot lend a connector.
    void RunDatabaseCleanerWorker( DatabaseConnectionPool& pool, StopInterface& stop );

    // The clean job: clean_database on a lent connector, a failure logged.
    void RunCleanDatabaseProcedureWorker( DatabaseConnectionPool& pool, StopInterface& stop );

    // The start time and duration ("<ms> ms") of every step, in step order.
    void GetDiagnostics( ServerDiagnosticData& data ) const;

    // The steps, in the order of the figures and the diagnostics.
    enum Step : unsigned { ActionData, QuestionData, TempSensorData, CleanDatabase, StepCount };

    // The call of the step's procedure, one text per engine.
    static KorvelDatabaseQuery StepQuery( Step step );

    // The statements of CreateOrUpdateLastDatabaseCleanupDate, one text for both engines, each
    // with the parameter :name.
    static KorvelDatabaseQuery SelectLastCleanupDateQuery();
    static KorvelDatabaseQuery UpdateLastCleanupDateQuery();
    static KorvelDatabaseQuery InsertLastCleanupDateQuery();

private:
    struct Figures {
        std::atomic<AbsoluteTime> start{ AbsoluteTime() };
        std::atomic<TimeDifference> duration{ TimeDifference() };
    };

    void RunStep( Step step, SQLConnector& connector );

    // Logs the step's error line with the exception being handled.
    static void LogStepError( Step step );

    Clock& m_clock;
    Figures m_figures[StepCount];
};

// Runs the named procedure without arguments through SQLQueryRetry on the connector's
// connection, ignoring any result, and returns how long that took on the clock's monotonic time.
TimeDifference RunStoredProcedureForDuration( SQLConnector& connector,
                                              Clock const& clock,
                                              std::string const& name );

// Sets the global setting last_clean_database_date to the database's UTC now, creating it as a
// server setting when missing. Safe to repeat, so it may run inside SQLQueryRetry.
void CreateOrUpdateLastDatabaseCleanupDate( SAConnection& connection );

// The duration as a number of milliseconds in the text the log and diagnostics show.
std::string DurationInMilliseconds( TimeDifference duration );

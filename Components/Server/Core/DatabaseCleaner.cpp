// DatabaseCleaner.cpp - the cleaning steps, their jobs and their diagnostics.

#include "Server/Core/DatabaseCleaner.h"

#include <ostream>

#include "Foundation/Exceptions.h"
#include "Foundation/LogStream.h"
#include "Foundation/ServerDiagnosticData.h"
#include "Foundation/TypeToString.h"
#include "Runtime/Clock.h"
#include "Runtime/StopInterface.h"
#include "Runtime/Timer.h"
#include "SQLAccess/SAConnection.h"
#include "Server/Database/DatabaseConnectionPool.h"
#include "Server/Database/SQLCommand.h"
#include "Server/Database/SQLConnector.h"
#include "Server/Database/SQLQueryRetry.h"

namespace {

struct StepTexts {
    char const* procedure;
    char const* startLine;
    char const* doneLine;
    char const* errorLine;
    char const* startKey;
    char const* durationKey;
};

// clang-format off
constexpr StepTexts STEPS[DatabaseCleaner::StepCount] = {
    { "purge_action_data",
      "Database cleaning - purging action data.",
      "Done with purging action data - duration: ",
      "Error occurred purging action data: ",
      "Action Data Purge Start Time",
      "Action Data Purge Duration" },
    { "purge_question_data",
      "Database cleaning - purging question data.",
      "Done with purging question data - duration: ",
      "Error occurred purging question data: ",
      "Question Data Purge Start Time",
      "Question Data Purge Duration" },
    { "purge_temp_sensors_data",
      "Database cleaning - purging temp sensor data.",
      "Done with purging temp sensor data - duration: ",
      "Error occurred purging temp sensor data: ",
      "Temp Sensor Data Purge Start Time",
      "Temp Sensor Data Purge Duration" },
    { "clean_database",
      "Executing \"clean_database\" stored procedure.",
      "Done with executing \"clean_database\" stored procedure - duration: ",
      "Error occurred when running \"clean_database\" procedure.",
      "Clean Database Procedure Start Time",
      "Clean Database Procedure Duration" },
};
// clang-format on

char const* const LAST_CLEANUP_DATE_SETTING = "last_clean_database_date";

}  // namespace

DatabaseCleaner::DatabaseCleaner( Clock& clock ) : m_clock( clock ) {}

KorvelDatabaseQuery DatabaseCleaner::StepQuery( Step step ) {
    return KorvelDatabaseQuery().Procedure( STEPS[step].procedure, "" );
}

KorvelDatabaseQuery DatabaseCleaner::SelectLastCleanupDateQuery() {
    return KorvelDatabaseQuery().All( "select 1 from global_settings where name = :name;", 0 );
}

KorvelDatabaseQuery DatabaseCleaner::UpdateLastCleanupDateQuery() {
    return KorvelDatabaseQuery().All(
        "update global_settings set text_value = GETUTCDATE() where name = :name;", 0 );
}

KorvelDatabaseQuery DatabaseCleaner::InsertLastCleanupDateQuery() {
    return KorvelDatabaseQuery().All(
        "insert into global_settings (name, text_value, server_setting_flag) values(:name, "
        "GETUTCDATE(), 1);",
        0 );
}

void DatabaseCleaner::PurgeActionData( SQLConnector& connector ) {
    RunStep( ActionData, connector );
}

void DatabaseCleaner::PurgeQuestionData( SQLConnector& connector ) {
    RunStep( QuestionData, connector );
}

void DatabaseCleaner::PurgeTempSensorData( SQLConnector& connector ) {
    RunStep( TempSensorData, connector );
}

void DatabaseCleaner::ExecuteCleanDatabaseProcedure( SQLConnector& connector ) {
    RunStep( CleanDatabase, connector );
}

void DatabaseCleaner::RunStep( Step step, SQLConnector& connector ) {
    StepTexts const& texts = STEPS[step];
    KORVEL_LOG( 40, texts.startLine << std::endl );
    m_figures[step].start.store( m_clock.Now() );
    TimeDifference const duration =
        RunStoredProcedureForDuration( connector, m_clock, texts.procedure );
    m_figures[step].duration.store( duration );
    KORVEL_LOG( 40, texts.doneLine << DurationInMilliseconds( duration ) << "ms" << std::endl );
}

void DatabaseCleaner::LogStepError( Step step ) {
    KORVEL_LOG( 0, STEPS[step].errorLine << WhatOfCaughtException() << std::endl );
}

void DatabaseCleaner::RunDatabaseCleanerWorker( DatabaseConnectionPool& pool,
                                                StopInterface& stop ) {
    DatabaseConnectionPool::Connection connector = pool.GetConection();
    for ( Step const step : { ActionData, QuestionData, TempSensorData } ) {
        if ( stop.IsStopped() ) {
            return;
        }
        try {
            RunStep( step, *connector );
        } catch ( ... ) {
            LogStepError( step );
        }
    }
    if ( stop.IsStopped() ) {
        return;
    }
    try {
        SQLQueryRetry::Execute<void>( *connector, CreateOrUpdateLastDatabaseCleanupDate );
    } catch ( ... ) {
        KORVEL_LOG( 0, "Error updating last database clean update time." << WhatOfCaughtException()
                                                                          << std::endl );
    }
}

void DatabaseCleaner::RunCleanDatabaseProcedureWorker( DatabaseConnectionPool& pool,
                                                       StopInterface& stop ) {
    DatabaseConnectionPool::Connection connector = pool.GetConection();
    if ( stop.IsStopped() ) {
        return;
    }
    try {
        RunStep( CleanDatabase, *connector );
    } catch ( ... ) {
        LogStepError( CleanDatabase );
    }
}

void DatabaseCleaner::GetDiagnostics( ServerDiagnosticData& data ) const {
    for ( unsigned step = 0; step < StepCount; ++step ) {
        data.AddKeyValue( STEPS[step].startKey,
                          TypeToString( m_figures[step].start.load(), std::string() ) );
        data.AddKeyValue( STEPS[step].durationKey,
                          DurationInMilliseconds( m_figures[step].duration.load() ) + " ms" );
    }
}

TimeDifference RunStoredProcedureForDuration( SQLConnector& connector,
                                              Clock const& clock,
                                              std::string const& name ) {
    Timer timer;
    timer.Start( clock );
    KorvelDatabaseQuery const query = KorvelDatabaseQuery().Procedure( name, "" );
    SQLQueryRetry::Execute<void>( connector, [&]( SAConnection& connection ) {
        SQLCommand command( connection, query );
        command.Execute();
    } );
    timer.Stop( clock );
    return timer.elapsed;
}

void CreateOrUpdateLastDatabaseCleanupDate( SAConnection& connection ) {
    SQLCommand select( connection, DatabaseCleaner::SelectLastCleanupDateQuery() );
    select.SetParam( "name", LAST_CLEANUP_DATE_SETTING );
    select.Execute();
    bool const exists = select.FetchNext();
    SQLCommand write( connection,
                      exists ? DatabaseCleaner::UpdateLastCleanupDateQuery()
                             : DatabaseCleaner::InsertLastCleanupDateQuery() );
    write.SetParam( "name", LAST_CLEANUP_DATE_SETTING );
    write.Execute();
}

std::string DurationInMilliseconds( TimeDifference duration ) {
    return TypeToString( duration / TimeDifference( 0.001 ), std::string() );
}

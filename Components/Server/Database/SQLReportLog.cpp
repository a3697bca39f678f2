// SQLReportLog.cpp - the recording report-log handler.

#include "Server/Database/SQLReportLog.h"

SQLReportLog::SQLReportLog( Clock&,
                            ThreadModel& threadModel,
                            Network& network,
                            DatabaseConnectionPool& pool,
                            StopInterface& )
    : m_network( network ), m_pool( pool ), m_received( threadModel ) {}

SQLReportLog::~SQLReportLog() = default;

void SQLReportLog::ReportLogHandler( ReportLogMessage const& message,
                                     MessageEndpoint&,
                                     StopInterface* ) {
    m_received.Add( message );
}

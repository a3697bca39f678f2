// SQLReportLog.cpp - queueing the texts agents report, and logging them escaped, cut and within
// each address's rate.

#include "Server/Database/SQLReportLog.h"

#include <ostream>

#include "Foundation/LogStream.h"
#include "Network/MessageEndpoint.h"
#include "Runtime/Clock.h"
#include "Server/Database/BatchWriteQueue.h"
#include "Server/Database/KorvelDatabaseQuery.h"

namespace {

// At most `most` bytes of the text, ending before a UTF-8 sequence that would be split.
std::size_t CutLength( std::string const& text, std::size_t most ) {
    if ( text.size() <= most ) {
        return text.size();
    }
    std::size_t length = most;
    // Back over continuation bytes to the lead byte of the character that would be cut; a
    // character has three at most, so a run of stray ones costs three bytes at most.
    while ( length > 0 && most - length < 3 &&
            ( static_cast<unsigned char>( text[length] ) & 0xC0 ) == 0x80 ) {
        --length;
    }
    return length;
}

}  // namespace

SQLReportLog::SQLReportLog( Clock& clock,
                            ThreadModel& threadModel,
                            Network& network,
                            DatabaseConnectionPool& pool,
                            StopInterface&,
                            std::size_t maxTrackedAddresses )
    : m_network( network ),
      m_pool( pool ),
      m_clock( clock ),
      m_queue( std::make_unique<BatchWriteQueue<Line>>(
          threadModel, "ReportLogWriter", QueueCapacity, 256, [this]( std::vector<Line>& batch ) {
              WriteBatch( batch );
          } ) ),
      m_maxTrackedAddresses( maxTrackedAddresses ) {}

SQLReportLog::~SQLReportLog() {
    // Before the periods the writer uses go.
    m_queue->Stop();
}

void SQLReportLog::ReportLogHandler( ReportLogMessage const& message,
                                     MessageEndpoint& endpoint,
                                     StopInterface* ) {
    SocketAddress peer = endpoint.GetSendAddress().Address();
    SetAddressPort( peer, 0 );
    m_queue->Push( Line{ peer, endpoint.GetDestinationAddress(),
                         message.text.substr( 0, CutLength( message.text, MaxTextBytes ) ),
                         message.text.size() } );
}

void SQLReportLog::WriteBatch( std::vector<Line>& batch ) {
    MonotonicTime const now = m_clock.NowMonotonic();
    EndPeriods( now );
    for ( Line const& line : batch ) {
        if ( m_periods.size() >= m_maxTrackedAddresses && m_periods.count( line.peer ) == 0 ) {
            if ( !m_fullNoted ) {
                KORVEL_LOG( 0, "ReportLogMessages from more than " << m_maxTrackedAddresses
                                   << " addresses in " << PeriodSeconds
                                   << " seconds are not logged" << std::endl );
                m_fullNoted = true;
            }
            m_suppressed.fetch_add( 1 );
            continue;
        }
        auto const [entry, added] = m_periods.try_emplace( line.peer );
        Period& period = entry->second;
        if ( added ) {
            period.start = now;
        }
        if ( period.logged >= LinesPerPeriod ) {
            if ( period.suppressed == 0 ) {
                KORVEL_LOG( 0, "ReportLogMessages from Client "
                                   << line.peer.AddressToString() << " beyond " << LinesPerPeriod
                                   << " in " << PeriodSeconds << " seconds are not logged"
                                   << std::endl );
            }
            ++period.suppressed;
            m_suppressed.fetch_add( 1 );
            continue;
        }
        ++period.logged;
        std::string text = EscapeLogValue( line.text );
        if ( line.length > line.text.size() ) {
            text += "... (" + std::to_string( line.length ) + " bytes in all)";
        }
        KORVEL_LOG( 0, "Log ReportLogMessage from Client " << line.declared.ToString() << std::endl
                                                           << text << std::endl );
    }
}

void SQLReportLog::EndPeriods( MonotonicTime now ) {
    for ( auto it = m_periods.begin(); it != m_periods.end(); ) {
        Period const& period = it->second;
        if ( now - period.start < TimeDifference( PeriodSeconds ) ) {
            ++it;
            continue;
        }
        if ( period.suppressed > 0 ) {
            KORVEL_LOG( 0, "ReportLogMessages from Client "
                               << it->first.AddressToString() << ": " << period.suppressed
                               << " not logged in " << PeriodSeconds << " seconds" << std::endl );
        }
        it = m_periods.erase( it );
        m_fullNoted = false;
    }
}

void SQLReportLog::StartReportLogWriter() {
    m_queue->Start();
}

void SQLReportLog::StopReportLogWriter() {
    m_queue->Stop();
}

std::size_t SQLReportLog::WriteReportLogsNow() {
    return m_queue->WriteQueuedNow();
}

void SQLReportLog::GetDiagnostics( ServerDiagnosticData& data ) const {
    m_queue->GetDiagnostics( data, "ReportLogs" );
    data.AddKeyValue( "ReportLogsSuppressed", static_cast<unsigned long>( m_suppressed.load() ) );
}

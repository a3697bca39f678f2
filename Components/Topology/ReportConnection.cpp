// ReportConnection.cpp - report sends, the failed-report retries and the server back-off.

#include "Topology/ReportConnection.h"

#include <algorithm>

#include "Foundation/Assertions.h"
#include "Foundation/LogStream.h"
#include "Logging/ActivityCounters.h"
#include "Network/DatagramFraming.h"
#include "Network/MessageEndpoint.h"
#include "Runtime/Clock.h"
#include "Runtime/StopInterface.h"
#include "Runtime/ThreadModel.h"
#include "Topology/NetworkConfig.h"

FailedReport::FailedReport( Range<std::uint8_t const*> report )
    : bytes( report.begin(), report.end() ), nextAttempt( 0 ) {}

void FailedReport::RecordFailure( MonotonicTime now, TimeDifference maximumBackoff ) {
    ++attempts;
    nextAttempt = now + std::min( maximumBackoff, TimeDifference( backoff ) );
    backoff *= 2;
}

ReportConnection::ReportConnection( ThreadModel& threadModel,
                                    Clock& clock,
                                    NetworkConfig& config,
                                    StopInterface& stop,
                                    ConnectionFactory& serverFactory )
    : m_threadModel( threadModel ),
      m_clock( clock ),
      m_config( config ),
      m_factory( serverFactory ),
      m_sender( config, stop ),
      m_reportConnectionMutex( threadModel.NewMutex( false ) ),
      m_lastReportTime( clock.Now() ) {}

ReportConnection::~ReportConnection() {
    try {
        Close();
    } catch ( ... ) {
        KORVEL_LOG( 0, "Failed to close the report connection: " << WhatOfCaughtException() );
    }
}

MessageEndpoint& ReportConnection::MakeReportMessageEndpoint( MutexLock const& lock ) {
    KORVEL_ASSERT( lock.Get() == m_reportConnectionMutex.Get() );
    if ( m_connection.Get() != nullptr ) {
        return m_connection->GetEndpoint();
    }
    ClientAddress const server = m_config.GetServerAddress( 0 );
    AbsoluteTime const now = m_clock.Now();
    auto const failure = m_serverFailures.find( server );
    if ( failure != m_serverFailures.end() && failure->second.lastFailure != AbsoluteTime( 0 ) &&
         !( now - failure->second.lastFailure > failure->second.retryDelay ) ) {
        throw FailedToConnectToReport();
    }
    m_ackReceiver = std::make_shared<DatagramAckReceiver>( m_clock, m_threadModel );
    try {
        m_connection =
            m_factory.Connect( server.Address(), m_ackReceiver, m_config.GetReportConnectTimeout(),
                               m_config.GetReportIdleTimeout() + TimeDifference( 60 ) );
    } catch ( ... ) {
        m_ackReceiver.reset();
        RecordServerFailure( lock, server );
        throw;
    }
    RecordServerSuccess( lock, server );
    return m_connection->GetEndpoint();
}

void ReportConnection::RecordServerFailure( MutexLock const&, ClientAddress const& address ) {
    // The first failure makes the entry, so the server's back-off begins there.
    ServerFailure& entry = m_serverFailures[address];
    double const delay =
        std::min( std::max( m_config.GetServerRetryBackoffFactor() * entry.retryDelay.Seconds(),
                            double( m_config.GetServerInitialRetryInSeconds() ) ),
                  double( m_config.GetServerMaxRetryInSeconds() ) );
    entry.retryDelay = TimeDifference( delay );
    entry.lastFailure = m_clock.Now();
}

void ReportConnection::RecordServerSuccess( MutexLock const&, ClientAddress const& address ) {
    auto const entry = m_serverFailures.find( address );
    if ( entry != m_serverFailures.end() ) {
        entry->second = ServerFailure();
    }
}

void ReportConnection::CloseReportConnection( MutexLock const& lock ) {
    KORVEL_ASSERT( lock.Get() == m_reportConnectionMutex.Get() );
    if ( m_connection.Get() != nullptr ) {
        KORVEL_LOG( 60, "Shutting down Report Connection" );
        m_connection.Reset();
        m_ackReceiver.reset();
    }
}

void ReportConnection::DoSendReport( Range<std::uint8_t const*> report ) {
    m_config.SetLastSendAttemptTime( m_clock.Now() );
    TheActivityCounters().Increment( ActivityCounters::ReportSendAttempts );
    MutexLock lock = LockMutex( *m_reportConnectionMutex );
    try {
        MessageEndpoint& endpoint = MakeReportMessageEndpoint( lock );
        m_sender.SendWithAck(
            *m_ackReceiver, TimeDifference( m_config.GetReportAckTimeoutInMilliseconds() * 0.001 ),
            report, endpoint );
        m_lastReportTime = m_clock.Now();
        m_config.SetLastSendSuccessTime( m_lastReportTime );
        RecordServerSuccess( lock, m_config.GetServerAddress( 0 ) );
        TheActivityCounters().Increment( ActivityCounters::ReportSendSuccesses );
    } catch ( ... ) {
        TheActivityCounters().Increment( ActivityCounters::ReportSendFailures );
        m_connection.Reset();
        m_ackReceiver.reset();
        throw;
    }
}

void ReportConnection::DoSendNewReport( Range<std::uint8_t const*> report ) {
    try {
        DoSendReport( report );
    } catch ( ... ) {
        KORVEL_LOG( 0, "Failed to send new report to server " << WhatOfCaughtException() );
        ReportFailed( std::make_shared<FailedReport>( report ) );
    }
}

void ReportConnection::ReportFailed( std::shared_ptr<FailedReport> const& report ) {
    MutexLock lock = LockMutex( *m_reportConnectionMutex );
    ++m_failedReportCount;
    report->RecordFailure( m_clock.NowMonotonic(),
                           TimeDifference( m_config.failedReportMaxBackoffIntervalSeconds.Get() ) );
    if ( report->attempts < m_config.failedReportMaxAttemptCount.Get() ) {
        m_failedReports.push_back( report );
    }
}

void ReportConnection::RetryFailedReports() {
    MonotonicTime const now = m_clock.NowMonotonic();
    std::vector<std::shared_ptr<FailedReport>> due;
    {
        MutexLock lock = LockMutex( *m_reportConnectionMutex );
        auto const waiting = std::stable_partition(
            m_failedReports.begin(), m_failedReports.end(),
            [&]( std::shared_ptr<FailedReport> const& r ) { return now < r->nextAttempt; } );
        due.assign( waiting, m_failedReports.end() );
        m_failedReports.erase( waiting, m_failedReports.end() );
    }
    for ( std::shared_ptr<FailedReport> const& report : due ) {
        KORVEL_LOG( 40, "Retrying failed report, retry attempt " << report->attempts );
        try {
            DoSendReport( Range<std::uint8_t const*>(
                report->bytes.data(), report->bytes.data() + report->bytes.size() ) );
        } catch ( ... ) {
            KORVEL_LOG( 0, "Failed to send failed report to server " << WhatOfCaughtException() );
            ReportFailed( report );
        }
    }
}

std::uint32_t ReportConnection::FailedReportCount() {
    MutexLock lock = LockMutex( *m_reportConnectionMutex );
    return m_failedReportCount;
}

void ReportConnection::CloseIdleReportConnection() {
    MutexLock lock = LockMutex( *m_reportConnectionMutex );
    if ( m_config.GetReportIdleTimeout() < m_clock.Now() - m_lastReportTime &&
         m_connection.Get() != nullptr ) {
        KORVEL_LOG( 40,
                    "Report Connection Has been Idle for 5 seconds... shut it down and close it" );
        CloseReportConnection( lock );
    }
}

void ReportConnection::Close() {
    MutexLock lock = LockMutex( *m_reportConnectionMutex );
    CloseReportConnection( lock );
}

bool ReportConnection::IsOpenForTesting() {
    MutexLock lock = LockMutex( *m_reportConnectionMutex );
    return m_connection.Get() != nullptr;
}

std::size_t ReportConnection::WaitingReportsForTesting() {
    MutexLock lock = LockMutex( *m_reportConnectionMutex );
    return m_failedReports.size();
}

// ReportConnection.h - the on-demand connection that carries reports to the server, with idle
// close, retries of failed reports and back-off from a failing server.

#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "Foundation/Exceptions.h"
#include "Foundation/Owned.h"
#include "Foundation/Range.h"
#include "Network/ClientAddress.h"
#include "Network/ConnectionFactory.h"
#include "Runtime/AbsoluteTime.h"
#include "Runtime/MonotonicTime.h"
#include "Runtime/Mutex.h"
#include "Runtime/TimeDifference.h"
#include "Topology/MessageSender.h"

class Clock;
class DatagramAckReceiver;
class MessageEndpoint;
class NetworkConfig;
class StopInterface;
class ThreadModel;

// The server is in its back-off period after a failed connect: no connect is tried.
class FailedToConnectToReport : public BasicException {};

// A report waiting for another attempt. The delays before the retries double from 1 s, each
// capped at the maximum.
class FailedReport {
public:
    explicit FailedReport( Range<std::uint8_t const*> report );

    // One more failed send: the next attempt falls due after the current back-off.
    void RecordFailure( MonotonicTime now, TimeDifference maximumBackoff );

    std::vector<std::uint8_t> bytes;
    MonotonicTime nextAttempt;
    double backoff = 1.0;
    std::uint32_t attempts = 0;
};

// Sends reports, each with an acknowledgement, on one connection to the server that opens with
// the first report and closes when idle for ReportIdleTimeout, after a failed send, or on Close.
// Report sends are strictly one at a time: the mutex is held for the whole connect and send. A
// connect that fails starts a back-off of the server address (ServerInitialRetryInSeconds,
// growing by ServerRetryBackoffFactor up to ServerMaxRetryInSeconds) during which reports fail
// at once instead of dialling again, so a server that is down does not hold up each producer.
// Failed reports wait in memory and are retried by RetryFailedReports up to
// FailedReportMaxAttemptCount sends in all. Every operation is safe from any thread.
class ReportConnection {
public:
    ReportConnection( ThreadModel& threadModel,
                      Clock& clock,
                      NetworkConfig& config,
                      StopInterface& stop,
                      ConnectionFactory& serverFactory );
    ~ReportConnection();

    ReportConnection( ReportConnection const& ) = delete;
    ReportConnection& operator=( ReportConnection const& ) = delete;

    // One encoded report (label and message); failures reach the caller.
    void DoSendReport( Range<std::uint8_t const*> report );
    // As DoSendReport, but a failure keeps the report for a retry and never throws.
    void DoSendNewReport( Range<std::uint8_t const*> report );
    void CloseIdleReportConnection();
    void RetryFailedReports();
    std::uint32_t FailedReportCount();
    // Closes the connection if one is open.
    void Close();

    bool IsOpenForTesting();
    std::size_t WaitingReportsForTesting();

private:
    struct ServerFailure {
        AbsoluteTime lastFailure = AbsoluteTime( 0 );
        TimeDifference retryDelay = TimeDifference( 1 );
    };

    MessageEndpoint& MakeReportMessageEndpoint( MutexLock const& lock );
    void CloseReportConnection( MutexLock const& lock );
    void ReportFailed( std::shared_ptr<FailedReport> const& report );
    void RecordServerFailure( MutexLock const& lock, ClientAddress const& address );
    void RecordServerSuccess( MutexLock const& lock, ClientAddress const& address );

    ThreadModel& m_threadModel;
    Clock& m_clock;
    NetworkConfig& m_config;
    ConnectionFactory& m_factory;
    MessageSender m_sender;
    Owned<Mutex*, DisposeByDeleting> m_reportConnectionMutex;
    AbsoluteTime m_lastReportTime;
    Owned<ConnectionFactory::Connection*, DisposeByDeleting> m_connection;
    std::shared_ptr<DatagramAckReceiver> m_ackReceiver;
    std::vector<std::shared_ptr<FailedReport>> m_failedReports;
    std::uint32_t m_failedReportCount = 0;
    std::map<ClientAddress, ServerFailure> m_serverFailures;
};

// ServerSensorStats.h - the server's collector of sensor statistics: batches of statistics
// questions in the database, the agents' answers merged into the statistics rows, and the rows
// of the last completed batch.

#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Foundation/Exceptions.h"
#include "Foundation/Potential.h"
#include "Runtime/AbsoluteTime.h"
#include "Runtime/TimeDifference.h"
#include "Server/SensorStats/ServerSensorStatsRegistration.h"

class AuthenticationCreator;
class Clock;
class DatabaseConnectionPool;
class NetworkConfig;
class PrivateKey;
class QueryMessageReceiver;
class SAConnection;
class SQLCommand;
class SQLConnector;
class ServerDiagnosticData;
class ThreadModel;

template <typename T>
class UnixInterlockedListOfPtrs;

namespace QueryMessage314 {
class SensorStats;
class SensorStatsRequest;
}  // namespace QueryMessage314

// A statistics request that could not be serialized.
class FailedToSerializeStatsMessage : public BasicException {};

// A stored statistics message that does not parse as a request.
class FailedToParseStatsMessage : public BasicException {};

// The server that holds the cluster baton starts batches of statistics requests in the database
// and merges the agents' answers into the statistics rows; every server turns the active requests
// into signed questions held by its registration. One instance per server.
//
// Threads: the create job and the process job each run on a thread of their own, never
// overlapping themselves; QueueResponse runs on any message-handling thread and never blocks;
// the readers of the current statistics run on the API's threads with their own connectors.
//
// What agents feed is bounded: the response queue by count and bytes, one run's merge by the
// batches it reads; figures that are not finite or are negative are refused before merging. What is
// refused is counted in the diagnostics.
class ServerSensorStats {
public:
    // Responses waiting for the process job, and the bytes they take (by their size count).
    static constexpr std::uint32_t MaxQueuedResponses = 100000;
    static constexpr std::uint64_t MaxQueuedBytes = 256ull << 20;
    // Batches one run reads and merges into: the live ones are the completed and the current
    // batch; statistics for further batches are dropped.
    static constexpr std::size_t MaxMergeBatches = 8;

    struct Settings {
        std::uint32_t batchSize = 100;
        TimeDifference startTimeDistribution = TimeDifference( 10800 );
        TimeDifference messageLifetime = TimeDifference( 3600 );
        std::uint32_t initialTTL = 1000;
        std::uint32_t hopsPerReport = 100;
        std::uint32_t minHopsPerReport = 10;
        std::uint32_t maxUniqueValues = 1000;
        std::uint32_t sizeLimit = 32000;
        TimeDifference suppressStaleTime = TimeDifference( 10 );
        TimeDifference checkDiffsTime = TimeDifference( 10 );
        TimeDifference minReportTime = TimeDifference( 5 );
        bool wireFlag = false;
        bool firstHopReport = false;
    };

    // The one row of sensor_stats_metadata.
    struct Metadata {
        std::uint32_t completedBatchId = 0;
        std::uint32_t currentBatchId = 0;
        std::uint32_t currentBatchMinMessageId = 0;
        AbsoluteTime currentBatchStartTime;
        AbsoluteTime currentBatchEndTime;

        friend bool operator==( Metadata const&, Metadata const& ) = default;
    };

    // A sensor as agents know it: the hash of its unescaped name, and its row id.
    struct SensorId {
        std::uint32_t whatHash = 0;
        std::uint32_t id = 0;

        friend bool operator==( SensorId const&, SensorId const& ) = default;
    };

    // Defined in ServerSensorStatsRecords.h, which brings the protocol-buffer types.
    struct MessageWithExpiration;
    struct CurrentStats;
    struct MergeEntry;

    // Batch id to what hash to the rows of the batches one run touches.
    using MergeMap = std::map<std::uint32_t, std::map<std::uint32_t, MergeEntry>>;

    // Only stores the references; makes the empty queue and registration.
    ServerSensorStats( Clock const& clock,
                       ThreadModel& threadModel,
                       DatabaseConnectionPool& pool,
                       PrivateKey const& signingKey,
                       NetworkConfig const& networkConfig );

    ~ServerSensorStats();

    ServerSensorStats( ServerSensorStats const& ) = delete;
    ServerSensorStats& operator=( ServerSensorStats const& ) = delete;

    // ---- Batches and the registration.

    // The create job: reads the metadata, makes a new batch when this server holds the baton and
    // the current one has ended, and refreshes the registration from the active messages.
    // Database errors leave to the job, which logs them.
    void PeriodicCreateAndFetchMessages();

    Settings ReadSettings() const;

    bool HasBaton() const;

    bool IsTimeForNewBatch( Settings const& settings, Potential<Metadata> const& metadata ) const;

    Potential<Metadata> ReadDatabaseMetadata( SQLConnector& connector ) const;

    // Writes the whole batch in one transaction (messages, empty rows, metadata, deletion of the
    // old messages and rows), so a failure leaves none of it and a retry writes it once.
    Metadata CreateNewBatch( Settings const& settings,
                             Potential<Metadata> const& metadata,
                             SQLConnector& connector );

    // The live sensors in id order, one per what hash (the lowest id of a hash wins: the rows
    // are keyed by hash).
    std::vector<SensorId> GetAllSensorIds( SAConnection& connection ) const;

    static std::vector<QueryMessage314::SensorStatsRequest> CreateMessages(
        std::vector<SensorId> const& sensors, Settings const& settings );

    std::uint32_t GetNextMinMessageId( SAConnection& connection ) const;

    void InsertNewMessages( SAConnection& connection,
                            Metadata const& metadata,
                            Settings const& settings,
                            std::vector<QueryMessage314::SensorStatsRequest> const& requests );

    void InsertEmptyStats( SAConnection& connection,
                           Metadata const& metadata,
                           std::vector<SensorId> const& sensors );

    void PublishMetadata( SAConnection& connection, Metadata const& metadata );

    void DeleteOldMessages( SAConnection& connection, Metadata const& metadata );

    void DeleteOldStats( SAConnection& connection, Metadata const& metadata );

    std::vector<MessageWithExpiration> GetActiveMessages( Metadata const& metadata,
                                                          SQLConnector& connector ) const;

    ServerSensorStatsMessage CreateQueryMessage( Settings const& settings,
                                                 MessageWithExpiration const& message,
                                                 AuthenticationCreator& signer ) const;

    // Keeps the held questions of messages still active and builds and signs the new ones.
    void UpdateRegistrationState( Settings const& settings,
                                  Metadata const& metadata,
                                  SQLConnector& connector );

    // ---- The registration, for the registration service.

    unsigned GetLowestActiveID() const { return m_registration.GetLowestActiveID(); }

    unsigned GetHighestActiveID() const { return m_registration.GetHighestActiveID(); }

    void SendMessages( unsigned highestSeenId, QueryMessageReceiver& receiver ) const {
        m_registration.SendMessages( highestSeenId, receiver );
    }

    std::vector<ServerSensorStatsMessage> GetMessages() const {
        return m_registration.GetMessages();
    }

    // ---- Responses.

    // Queues a copy of a reported statistics question; any thread, never blocks. Past the
    // queue's bounds the response is dropped and counted.
    void QueueResponse( QueryMessage const& response );

    // The process job: drains the queue; the baton holder merges the responses and writes the
    // rows in one transaction, others drop them. Errors are logged; the run's merges are lost.
    void PeriodicProcessResponses();

    // Merges the statistics of one response into the map, reading the rows of its batch when
    // the run first touches it. A response whose extension request or response is missing or
    // does not parse is counted and skipped: one agent's answer never costs the run.
    void ProcessResponse( MergeMap& merged, SQLConnector& connector, QueryMessage const& response );

    // The rows of the batch by what hash, in one statement; none for a batch without rows.
    std::map<std::uint32_t, MergeEntry> GetExistingStats( std::uint32_t batchId,
                                                          SQLConnector& connector );

    // One transaction of one update per row that a response changed.
    void PublishResponses( MergeMap const& merged, SQLConnector& connector );

    // ---- Current statistics: the rows of the completed batch with a count, of live sensors.

    std::vector<CurrentStats> GetCurrentStats() const;

    void GetCurrentStats( SQLConnector& connector, std::vector<CurrentStats>& stats ) const;

    void GetCurrentStatsById( SQLConnector& connector,
                              unsigned sensorId,
                              std::vector<CurrentStats>& stats ) const;

    void GetCurrentStatsByName( SQLConnector& connector,
                                std::string const& name,
                                std::vector<CurrentStats>& stats ) const;

    void ReadSensorStats( SQLCommand& command, CurrentStats& stats ) const;

    // "Queued Responses", "Dropped Responses" (queue full), "Rejected Responses" (no statistics
    // could be read), "Rejected Statistics" (figures not finite or negative), "Dropped
    // Statistics" (past a run's rows).
    void GetDiagnostics( ServerDiagnosticData& data ) const;

    std::uint32_t GetQueuedResponseCount() const;

    ServerSensorStatsRegistration& RegistrationForTesting() { return m_registration; }

    void SetMaxMergeBatchesForTesting( std::size_t batches ) { m_maxMergeBatches = batches; }

private:
    // Appends the rows of a current-statistics select whose parameters are bound.
    void ReadCurrentStats( SQLConnector& connector,
                           std::string const& condition,
                           std::function<void( SQLCommand& )> const& bind,
                           std::vector<CurrentStats>& stats ) const;

    Clock const& m_clock;
    DatabaseConnectionPool& m_pool;
    PrivateKey const& m_signingKey;
    NetworkConfig const& m_networkConfig;
    std::unique_ptr<UnixInterlockedListOfPtrs<QueryMessage>> m_responses;
    ServerSensorStatsRegistration m_registration;

    std::size_t m_maxMergeBatches = MaxMergeBatches;
    std::atomic<std::uint64_t> m_queuedBytes{ 0 };
    std::atomic<std::uint64_t> m_droppedResponses{ 0 };
    std::atomic<std::uint64_t> m_rejectedResponses{ 0 };
    std::atomic<std::uint64_t> m_rejectedStatistics{ 0 };
    std::atomic<std::uint64_t> m_droppedStatistics{ 0 };
};

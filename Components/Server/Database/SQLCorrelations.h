// SQLCorrelations.h - the store of the implication statistics agents report.

#pragma once

#include "Messages/Evidence.h"

class Clock;
class DatabaseConnectionPool;
class MessageEndpoint;
class SAConnection;
class StopInterface;
class ThreadModel;

// Writes each implication's counts and delay statistics through the procedure
// insert_or_update_correlation_stats, on a connector borrowed for the call.
class SQLCorrelations {
public:
    SQLCorrelations( Clock& clock, ThreadModel& threadModel, DatabaseConnectionPool& pool, StopInterface& stop );

    virtual ~SQLCorrelations() = default;

    SQLCorrelations( SQLCorrelations const& ) = delete;
    SQLCorrelations& operator=( SQLCorrelations const& ) = delete;

    // Stores the evidence, retrying once after a database error; evidence whose delay mean or
    // variance is not a finite number is logged and dropped. The endpoint and stop are not used.
    virtual void ImplicationHandler( Message<Implication> const& message,
                                     MessageEndpoint& endpoint,
                                     StopInterface* stop );

    // One call of the procedure; hashes and counts bound as the signed form of their 32 bits.
    static void AddCorrelationStats( SAConnection& connection,
                                     unsigned a,
                                     unsigned b,
                                     unsigned c,
                                     unsigned d,
                                     double mean,
                                     double variance,
                                     EventID& cause,
                                     EventID& effect );

private:
    DatabaseConnectionPool& m_pool;
};

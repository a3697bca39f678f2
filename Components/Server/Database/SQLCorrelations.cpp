// SQLCorrelations.cpp - storing implication statistics.

#include "Server/Database/SQLCorrelations.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ostream>

#include "Foundation/LogStream.h"
#include "SQLAccess/SACommand.h"
#include "Server/Database/DatabaseConnectionPool.h"
#include "Server/Database/SQLCommand.h"
#include "Server/Database/SQLQueryRetry.h"

namespace {

// Cut to 18 decimal places, then at most 1e18.
double Reduced( double x ) {
    double const scale = 1e18;
    return std::min( std::floor( x * scale ) / scale, scale );
}

}  // namespace

SQLCorrelations::SQLCorrelations( Clock&, ThreadModel&, DatabaseConnectionPool& pool, StopInterface& )
    : m_pool( pool ) {}

void SQLCorrelations::AddCorrelationStats( SAConnection& connection,
                                           unsigned a,
                                           unsigned b,
                                           unsigned c,
                                           unsigned d,
                                           double mean,
                                           double variance,
                                           EventID& cause,
                                           EventID& effect ) {
    // A bare procedure name; its parameters go in the order they are first named here, which is
    // the order of the function's arguments.
    SACommand command( &connection, "insert_or_update_correlation_stats" );
    BindSigned32( command, "effect_what_hash", effect.whatHash );
    BindSigned32( command, "effect_how_hash", effect.valueHash );
    BindSigned32( command, "cause_what_hash", cause.whatHash );
    BindSigned32( command, "cause_how_hash", cause.valueHash );
    BindSigned32( command, "a", a );
    BindSigned32( command, "b", b );
    BindSigned32( command, "c", c );
    BindSigned32( command, "d", d );
    command.Param( "mean" ).setAsDouble() = mean;
    command.Param( "variance" ).setAsDouble() = variance;
    command.Execute();
}

void SQLCorrelations::ImplicationHandler( Message<Implication> const& message,
                                          MessageEndpoint&,
                                          StopInterface* ) {
    Evidence<Implication> const& evidence = message.evidence;
    EventID effect = message.identifier.effect;
    EventID cause = message.identifier.cause;
    unsigned const a = evidence.causeAndEffect;
    unsigned const b = evidence.effectOnly;
    unsigned const c = evidence.causeOnly;
    unsigned const d = evidence.neither;
    // The evidence keeps the sum of squared deviations; the variance is its mean over the
    // answers that had both events.
    double const variance =
        evidence.causeAndEffect == 0 ? 0.0 : evidence.delaySquares / evidence.causeAndEffect;
    // Agent input: a NaN or an infinity would pass the floor and the cap below (or become the cap)
    // and be stored as if measured.
    if ( !std::isfinite( evidence.delayMean ) || !std::isfinite( variance ) ) {
        KORVEL_LOG( 0, "Implication of event " << effect << " by cause " << cause
                                               << " dropped: its delay mean (" << evidence.delayMean
                                               << ") or variance (" << variance
                                               << ") is not a finite number" << std::endl );
        return;
    }
    double const mean = Reduced( evidence.delayMean );
    double const reducedVariance = Reduced( variance );
    DatabaseConnectionPool::Connection connector = m_pool.GetConection();
    MutexLock const lock = LockMutex( connector->GetMutex() );
    KORVEL_LOG( 30, "Event " << effect << "      Cause " << cause << "  abcd: " << a << "  " << b
                             << "  " << c << " " << d << " mean seconds (variance): " << mean << "("
                             << reducedVariance << ")" << std::endl );
    SQLQueryRetry::ExecuteLocked<void>( *connector, lock, [&]( SAConnection& connection ) {
        AddCorrelationStats( connection, a, b, c, d, mean, reducedVariance, cause, effect );
    } );
}

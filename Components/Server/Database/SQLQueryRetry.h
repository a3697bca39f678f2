// SQLQueryRetry.h - running database work on a connector, reconnecting and running it once more
// after a database error.

#pragma once

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "Runtime/Mutex.h"

class SAConnection;
class SQLConnector;

namespace SQLQueryRetry {

// The work: given the open connection, returns T.
template <typename T>
struct SQLFunc {
    using type = std::function<T( SAConnection& )>;
};

// How each run of the work is bracketed. Work that writes runs InTransaction: auto-commit is off
// for the run, a run that succeeds commits and a run that fails is rolled back (or, when the
// rollback fails, its connection closed, which rolls it back on the server), so a first run that
// failed half-way leaves nothing behind for the second run to repeat. The connection's
// auto-commit must be on when the work starts; it is on again afterwards. A commit whose answer
// is lost with the connection cannot be told from one that failed and is run again. Plain runs
// add no statements, for work that only reads or is one statement.
enum class Runs { Plain, InTransaction };

namespace Detail {

using Run = std::function<void( SAConnection& )>;

void Execute( SQLConnector& connector, Run const& run, Runs runs );

void ExecuteLocked( SQLConnector& connector, MutexLock const& lock, Run const& run, Runs runs );

template <typename T, typename Sequence>
T Collected( typename SQLFunc<T>::type const& work, Sequence sequence ) {
    if constexpr ( std::is_void_v<T> ) {
        sequence( work );
    } else {
        std::optional<T> result;
        sequence( [&]( SAConnection& connection ) { result.emplace( work( connection ) ); } );
        return std::move( *result );
    }
}

}  // namespace Detail

// Locks the connector (the caller must not hold the lock, nor may the work take it), makes sure
// its connection is open and runs the work. After an SAException or SQLException, logged at level
// 0, it reconnects and runs the work once more on the same connection: a second database error
// leaves as SQLException, any other exception of either run leaves at once, as does a failure
// of GetConnection before the first run or of the reconnect before the second. The work may run
// twice, so with Runs::Plain it must be safe to repeat.
template <typename T>
T Execute( SQLConnector& connector,
           typename SQLFunc<T>::type const& work,
           Runs runs = Runs::Plain ) {
    return Detail::Collected<T>(
        work, [&]( Detail::Run const& run ) { Detail::Execute( connector, run, runs ); } );
}

// The narrower retry of handlers that already hold the connector's lock: only SAException is
// logged and retried once, and the second one is rethrown as it is; SQLException and every other
// exception pass at once.
template <typename T>
T ExecuteLocked( SQLConnector& connector,
                 MutexLock const& lock,
                 typename SQLFunc<T>::type const& call,
                 Runs runs = Runs::Plain ) {
    return Detail::Collected<T>( call, [&]( Detail::Run const& run ) {
        Detail::ExecuteLocked( connector, lock, run, runs );
    } );
}

}  // namespace SQLQueryRetry

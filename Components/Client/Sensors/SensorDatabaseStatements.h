// SensorDatabaseStatements.h - the statements a sensor database prepares once, in their order.

#pragma once

#include "Client/Sensors/SensorDatabase.h"
#include "Config/SQLiteStatement.h"

struct SensorDatabase::Statements {
    explicit Statements( SQLiteDatabase const& database );

    SQLiteStatement get;
    SQLiteStatement getTimeout;
    SQLiteStatement clearTimeout;
    SQLiteStatement isQuarantined;
    SQLiteStatement addToQuarantine;
    SQLiteStatement removeFromQuarantine;
    SQLiteStatement clearQuarantine;
    SQLiteStatement getQuarantined;
    SQLiteStatement incrementTimeout;
    SQLiteStatement getAll;
    SQLiteStatement getHashes;
    SQLiteStatement getHashesInRange;
    SQLiteStatement store;
    SQLiteStatement deleteStatistics;
    SQLiteStatement deleteOne;
    SQLiteStatement deleteInRange;
    SQLiteStatement updateStatistics;
    SQLiteStatement addHistory;
    SQLiteStatement getStatistics;
    SQLiteStatement pruneStatistics;
    SQLiteStatement isProtected;
};

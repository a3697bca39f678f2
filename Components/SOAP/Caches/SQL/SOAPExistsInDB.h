// SOAPExistsInDB.h - a cache's remembered answers to whether a table has a row with a value.

#pragma once

#include <map>
#include <string>

#include "Foundation/Owned.h"
#include "Runtime/ReadWriteLock.h"
#include "Server/Database/SQLTimestamp.h"

class SQLConnector;
class ThreadModel;

// Tells a row that does not exist from one the cache has not loaded yet. A true answer is kept
// for good. A false answer is reused while the caller's sequence mark for the table is not below
// the mark passed with the latest database question about that table; a lower mark (the cache
// started again from an earlier point) asks again. The value 0, 4294967295 and the empty text
// are never asked about: false. Safe from any thread; no lock is held while the database is
// asked, so two callers missing the same key both ask and the later answer stays.
class SOAPExistsInDB {
public:
    explicit SOAPExistsInDB( ThreadModel& threadModel );

    SOAPExistsInDB( SOAPExistsInDB const& ) = delete;
    SOAPExistsInDB& operator=( SOAPExistsInDB const& ) = delete;

    // The table and column are the caller's constant names (letters, digits and underscores;
    // any other throws before anything is asked). A database failure leaves as SQLException
    // after one reconnect and retry, with nothing remembered.
    bool ExistsInDB( SQLConnector& connector,
                     std::string const& table,
                     std::string const& column,
                     unsigned int id,
                     SQLTimestamp const& mark );

    bool ExistsInDB( SQLConnector& connector,
                     std::string const& table,
                     std::string const& column,
                     std::string const& value,
                     SQLTimestamp const& mark );

private:
    // The remembered answer, when it may be given without asking.
    bool Remembered( std::string const& key,
                     std::string const& table,
                     SQLTimestamp const& mark,
                     bool& answer ) const;

    void Remember( std::string const& key,
                   std::string const& table,
                   SQLTimestamp const& mark,
                   bool answer );

    std::map<std::string, bool> m_answers;
    std::map<std::string, SQLTimestamp> m_tableMarks;
    Owned<ReadWriteLock*, DisposeByDeleting> m_lock;
};

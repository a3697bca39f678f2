// SQLTimestamp.h - the row version that incremental refreshes compare, and the bounds of a refresh.

#pragma once

#include <cstdint>
#include <string>

class SAConnection;
class SAField;
class SAParam;
class SQLConnector;

// A table's `sequence` value: one unsigned 64-bit number, zero while none is known. SQL Server
// hands it out as 8 bytes, most significant first; PostgreSQL as a number.
class SQLTimestamp {
public:
    SQLTimestamp() = default;

    explicit SQLTimestamp( std::uint64_t value ) : m_value( value ) {}

    // A column's value: NULL is zero; an integer column is taken as its number; any other column
    // must hold exactly 8 bytes (DetailedException "Invalid timestamp length: N" otherwise).
    explicit SQLTimestamp( SAField const& field );

    bool IsZero() const { return m_value == 0; }

    std::uint64_t Value() const { return m_value; }

    // Binds the value as the connection's engine compares it: a number on PostgreSQL, 8 bytes
    // most significant first on every other client.
    void Bind( SAConnection const& connection, SAParam& param ) const;

    bool operator<( SQLTimestamp const& other ) const { return m_value < other.m_value; }

    bool operator>( SQLTimestamp const& other ) const { return m_value > other.m_value; }

    bool operator==( SQLTimestamp const& other ) const { return m_value == other.m_value; }

    bool operator<=( SQLTimestamp const& other ) const { return m_value <= other.m_value; }

private:
    std::uint64_t m_value = 0;
};

// The rows of a refresh: "sequence > :seq_low and sequence <= :seq_high", low being the highest
// value already seen and high the table's highest when the range was made.
struct SQLTimestampRange {
    SQLTimestamp low;
    SQLTimestamp high;
};

// The highest `sequence` of the table, zero when it is empty. A database error is logged, the
// connector reconnected and the statement run once more; a second error is logged and rethrown.
SQLTimestamp GetMaxSequence( SQLConnector& connector, std::string const& table );

SQLTimestampRange MakeSQLTimestampRange( SQLConnector& connector,
                                         SQLTimestamp from,
                                         std::string const& table );

// The range after `previous`: successive ranges join without gap or overlap.
SQLTimestampRange MakeNextSQLTimestampRange( SQLConnector& connector,
                                             SQLTimestampRange const& previous,
                                             std::string const& table );

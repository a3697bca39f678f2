// SQLiteStatement.h - one prepared SQLite statement with bound parameters and typed columns.

#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Foundation/Exceptions.h"
#include "Foundation/OptionalRef.h"
#include "Foundation/Range.h"

struct sqlite3_stmt;
class SQLiteDatabase;

class SQLiteStatementException : public DetailedException {
public:
    // resultCode: the SQLite result of the statement's own call that failed; 0 when the failure
    // is not SQLite's (an unknown column, a second statement in the text).
    explicit SQLiteStatementException( std::string const& detail, int resultCode = 0 )
        : DetailedException( "SQLiteStatementException: SQLiteStatement operation failed. " +
                             detail ),
          m_resultCode( resultCode ) {}

    int GetResultCode() const { return m_resultCode; }

private:
    int m_resultCode;
};

class SQLiteBindException : public DetailedException {
public:
    explicit SQLiteBindException( std::string const& detail )
        : DetailedException( "SQLiteBindException: SQLiteStatement failed to bind the parameter. " +
                             detail ) {}
};

// A prepared statement on one SQLiteDatabase, which must outlive it. Values always travel as
// bound parameters, never as SQL text. Execute() steps once and leaves the outcome pending, so
// that "Execute(), then loop on FetchNext()" sees the first row once and a statement without
// rows runs only once. Column names are read with the first row of each result set; columns are
// found by name ignoring ASCII case. Used by one thread at a time; every failure throws.
class SQLiteStatement {
public:
    // The text must hold exactly one statement.
    SQLiteStatement( SQLiteDatabase const& database, std::string const& sql );

    // Prepares the first statement of the text and leaves the rest, trimmed, in remainder (which
    // may be the very string passed as sql).
    SQLiteStatement( SQLiteDatabase const& database,
                     std::string const& sql,
                     std::string& remainder );

    SQLiteStatement( SQLiteStatement&& other ) noexcept;
    SQLiteStatement& operator=( SQLiteStatement&& other ) noexcept;

    SQLiteStatement( SQLiteStatement const& ) = delete;
    SQLiteStatement& operator=( SQLiteStatement const& ) = delete;

    ~SQLiteStatement();

    // The work of the constructors; a statement prepared before is finalised first.
    void PrepareStatement( SQLiteDatabase const& database,
                           std::string const& sql,
                           OptionalRef<std::string> remainder );

    // True when a row is available; steps unless Execute() left an outcome pending.
    bool FetchNext();

    // Steps once and leaves the outcome pending for the next FetchNext(); true when a row was
    // reached.
    bool Execute();

    // Makes the statement ready to run again; bindings stay.
    void Reset();

    void ClearBindings();

    // The 1-based index of a named parameter, written with or without its leading ':'.
    int GetParameterIndex( std::string const& name );

    // The 0-based index of a result column of the current result set.
    std::uint32_t GetColumnIndex( std::string const& name );

    void UpdateColumnNames();

    // The number of result columns; 0 until the first row of a result set has been fetched.
    std::uint32_t GetColumnCount() const { return static_cast<std::uint32_t>( m_columnCount ); }

    bool IsColumnNull( std::uint32_t index );
    bool IsColumnNull( std::string const& name );

    // SQLite's generic text for the result of the last call on this statement.
    std::string GetLastErrorMessage() const;

    // Rows changed by the connection's most recent INSERT, UPDATE or DELETE.
    int GetChangedCount();

    // The bind family: parameter indexes are 1-based; each returns 0 or throws SQLiteBindException.
    // Strings and blobs are copied by SQLite.
    int BindStringParameter( std::uint32_t index, std::string const& value );
    int BindStringParameter( std::string const& name, std::string const& value );
    int BindInt32Parameter( std::uint32_t index, std::int32_t value );
    int BindInt32Parameter( std::string const& name, std::int32_t value );
    int BindInt64Parameter( std::uint32_t index, std::int64_t value );
    int BindInt64Parameter( std::string const& name, std::int64_t value );
    int BindDoubleParameter( std::uint32_t index, double value );
    int BindDoubleParameter( std::string const& name, double value );
    int BindNullParameter( std::uint32_t index );
    int BindNullParameter( std::string const& name );
    // An empty range binds a zero-length blob, not NULL.
    int BindBlobParameter( std::uint32_t index, Range<unsigned char const*> value );
    int BindBlobParameter( std::string const& name, Range<unsigned char const*> value );

    // The column family: indexes are 0-based; SQLite's type conversions apply.
    // NULL gives ""; the text ends at its first NUL byte.
    std::string GetColumnAsString( std::uint32_t index );
    std::string GetColumnAsString( std::string const& name );
    std::int32_t GetColumnAsInt32( std::uint32_t index );
    std::int32_t GetColumnAsInt32( std::string const& name );
    std::int64_t GetColumnAsInt64( std::uint32_t index );
    std::int64_t GetColumnAsInt64( std::string const& name );
    double GetColumnAsDouble( std::uint32_t index );
    double GetColumnAsDouble( std::string const& name );
    // Only BLOB, TEXT and NULL columns (a failed check otherwise); NULL gives an empty range. The
    // bytes stay valid until the next step, reset or finalisation.
    Range<unsigned char const*> GetColumnAsBlob( std::uint32_t index );
    Range<unsigned char const*> GetColumnAsBlob( std::string const& name );

private:
    // Throws SQLiteBindException for a non-zero result.
    int CheckBind( std::uint32_t index, int result );

    bool m_rowPending;
    int m_lastResult;
    int m_columnCount;
    std::vector<std::string> m_columnNames;
    sqlite3_stmt* m_statement;
};

// The text as a LIKE pattern that matches it literally when the statement says
// "LIKE :pattern ESCAPE '<escape>'": every '%', '_' and escape character gets the escape before
// it. Bind the result; never splice it into SQL. LIKE still folds ASCII case.
std::string EscapeLikePattern( std::string const& text, char escape = '\\' );

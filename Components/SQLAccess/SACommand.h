// SACommand.h - one statement of the database-access layer, its parameters and result fields.

#pragma once

#include <memory>
#include <string>
#include <vector>

#include "SQLAccess/SADateTime.h"

class SAConnection;

enum class SACommandType { Unknown, Statement, StoredProcedure };

// A value bound to a statement parameter. Set it through one setAs...() and assign to the
// reference it returns; an unset parameter binds NULL. Integers that fit 32 bits bind as int4
// (hash values are signed 32-bit); unsigned and wider ones as int8. Every other value goes
// untyped, as text, so that the server infers its type from where it stands; bytes go as binary
// bytea.
class SAParam {
public:
    explicit SAParam( std::string name ) : m_name( std::move( name ) ) {}

    std::string const& Name() const { return m_name; }

    bool isNull() const { return m_kind == Kind::Null; }

    void setAsNull() { m_kind = Kind::Null; }

    short& setAsShort();

    long& setAsLong();

    unsigned long& setAsULong();

    double& setAsDouble();

    bool& setAsBool();

    std::string& setAsString();

    // Long texts: no different from setAsString here (taken up to a NUL, as every text).
    std::string& setAsLongChar();

    std::string& setAsCLob();

    // Raw bytes, NULs included.
    std::string& setAsBytes();

    SADateTime& setAsDateTime();

    // The value as text (bytes as they are); empty for NULL.
    std::string asString() const;

private:
    friend class SACommand;

    enum class Kind { Null, Short, Long, ULong, Double, Bool, String, Bytes, DateTime };

    // The type the server is told (0: let it infer), and whether the value goes as binary.
    unsigned TypeOid( bool untyped ) const;

    std::string m_name;
    Kind m_kind = Kind::Null;
    short m_short = 0;
    long m_long = 0;
    unsigned long m_ulong = 0;
    double m_double = 0;
    bool m_bool = false;
    std::string m_string;
    SADateTime m_dateTime;
};

struct SACommandResult;

// The kind of a result column, from the server's type of it (every type not listed reads as text).
enum SADataType {
    SA_dtUnknown,
    SA_dtBool,
    SA_dtShort,
    SA_dtLong,
    SA_dtNumeric,  // bigint and numeric
    SA_dtDouble,
    SA_dtString,
    SA_dtBytes,
    SA_dtDateTime,
};

// A column of the current row of an executed command. NULL reads as 0, false, the empty text or
// the default date; conversions that do not fit throw SAException.
class SAField {
public:
    SAField( SACommandResult const& result, int column );

    // The column's name as the server reports it.
    std::string Name() const;

    bool isNull() const;

    SADataType DataType() const;

    short asShort() const;

    long asLong() const;

    // A negative number wraps (a signed hash read as unsigned keeps its bits).
    unsigned long asULong() const;

    double asDouble() const;

    bool asBool() const;

    std::string asString() const;

    // The bytes of a bytea column (other columns give their text).
    std::string asBytes() const;

    SADateTime asDateTime() const;

private:
    char const* Text() const;

    SACommandResult const& m_result;
    int m_column;
};

// One statement on a connection. Parameters are named ":name" in the text (each name one
// parameter however often it appears; "::" casts, quoted texts and identifiers, dollar-quoted
// bodies and comments are left alone) and run as $1, $2, ... through PQexecParams. A text
// without parameters runs through the simple protocol, so it may hold several statements; the
// result of the last is read. A bare procedure name (or the type StoredProcedure) runs as
// "SELECT * FROM name( $1, $2, ... )" with the parameters in the order Param(name) first named
// them, all sent untyped so that the function's own types apply. Failures throw SAException,
// server errors with their SQLSTATE.
class SACommand {
public:
    SACommand();

    explicit SACommand( SAConnection* connection,
                        std::string const& text = std::string(),
                        SACommandType type = SACommandType::Unknown );

    ~SACommand();

    SACommand( SACommand const& ) = delete;
    SACommand& operator=( SACommand const& ) = delete;

    void setConnection( SAConnection* connection );

    SAConnection* Connection() const { return m_connection; }

    // Sets the text and finds its parameters; values bound before are dropped.
    void setCommandText( std::string const& text, SACommandType type = SACommandType::Unknown );

    std::string const& CommandText() const { return m_text; }

    // The text as sent to the server, parameters as $n.
    std::string SentText() const;

    void Execute();

    bool isExecuted() const;

    // Whether the last execution returned rows (possibly none).
    bool isResultSet() const;

    // Moves to the next row; false when none is left, the fields then holding the last row.
    bool FetchNext();

    // Rows the last statement inserted, updated, deleted or returned; -1 when not known.
    long RowsAffected() const;

    int ParamCount() const { return static_cast<int>( m_params.size() ); }

    // Parameters numbered from 1 in the order of their first appearance.
    SAParam& Param( int index );

    // The parameter of that name; for a procedure call a new name adds a parameter.
    SAParam& Param( std::string const& name );

    int FieldCount() const;

    // Fields numbered from 1.
    SAField& Field( int index );

    // The field of that name, compared exactly and then regardless of letter case.
    SAField& Field( std::string const& name );

    // Drops the result.
    void Close();

private:
    SAConnection* m_connection = nullptr;
    std::string m_text;
    std::string m_sent;
    bool m_procedure = false;
    std::vector<std::unique_ptr<SAParam>> m_params;
    std::unique_ptr<SACommandResult> m_result;
    std::vector<std::unique_ptr<SAField>> m_fields;
};

// The statement text with each ":name" replaced by "$n", and the names in order of first
// appearance (public for its tests).
struct SANamedParameters {
    std::string text;
    std::vector<std::string> names;
};

SANamedParameters SARenameParameters( std::string const& text );

// SACommand.cpp - running a statement through libpq and reading its result.

#include "SQLAccess/SACommand.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "SQLAccess/SAConnectionImpl.h"
#include "SQLAccess/SAException.h"

namespace {

// Type numbers of PostgreSQL's catalogue (pg_type.oid), fixed since long.
constexpr unsigned BYTEA_OID = 17;
constexpr unsigned INT8_OID = 20;
constexpr unsigned INT2_OID = 21;
constexpr unsigned INT4_OID = 23;
constexpr unsigned BOOL_OID = 16;
constexpr unsigned NUMERIC_OID = 1700;
constexpr unsigned FLOAT4_OID = 700;
constexpr unsigned FLOAT8_OID = 701;
constexpr unsigned DATE_OID = 1082;
constexpr unsigned TIMESTAMP_OID = 1114;
constexpr unsigned TIMESTAMPTZ_OID = 1184;

bool FitsInt4( long value ) {
    return value >= -2147483647L - 1 && value <= 2147483647L;
}

// A bare procedure name: one word, possibly schema-qualified, that is not a statement of its own.
bool IsProcedureName( std::string const& text ) {
    if ( text.empty() || text.find_first_not_of(
                             "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.$" ) !=
                             std::string::npos ) {
        return false;
    }
    static char const* const statements[] = { "begin",    "commit",     "rollback", "end",
                                              "abort",    "checkpoint", "vacuum",   "analyze",
                                              "analyse",  "start",      "listen",   "unlisten",
                                              "discard",  "reindex",    "cluster",  "values" };
    for ( char const* statement : statements ) {
        if ( strcasecmp( text.c_str(), statement ) == 0 ) {
            return false;
        }
    }
    return true;
}

}  // namespace

struct SACommandResult {
    PGresultPtr result;
    int row = -1;

    PGresult const* Get() const { return result.get(); }
};

short& SAParam::setAsShort() {
    m_kind = Kind::Short;
    return m_short;
}

long& SAParam::setAsLong() {
    m_kind = Kind::Long;
    return m_long;
}

unsigned long& SAParam::setAsULong() {
    m_kind = Kind::ULong;
    return m_ulong;
}

double& SAParam::setAsDouble() {
    m_kind = Kind::Double;
    return m_double;
}

bool& SAParam::setAsBool() {
    m_kind = Kind::Bool;
    return m_bool;
}

std::string& SAParam::setAsString() {
    m_kind = Kind::String;
    return m_string;
}

std::string& SAParam::setAsLongChar() {
    return setAsString();
}

std::string& SAParam::setAsCLob() {
    return setAsString();
}

std::string& SAParam::setAsBytes() {
    m_kind = Kind::Bytes;
    return m_string;
}

SADateTime& SAParam::setAsDateTime() {
    m_kind = Kind::DateTime;
    return m_dateTime;
}

std::string SAParam::asString() const {
    switch ( m_kind ) {
    case Kind::Null: return std::string();
    case Kind::Short: return std::to_string( m_short );
    case Kind::Long: return std::to_string( m_long );
    case Kind::ULong: return std::to_string( m_ulong );
    case Kind::Double: {
        char text[32];
        std::snprintf( text, sizeof text, "%.17g", m_double );
        return text;
    }
    case Kind::Bool: return m_bool ? "true" : "false";
    case Kind::String:
    case Kind::Bytes: return m_string;
    case Kind::DateTime: return m_dateTime.Text();
    }
    return std::string();
}

unsigned SAParam::TypeOid( bool untyped ) const {
    if ( m_kind == Kind::Bytes ) {
        // Binary values are read by the receive function of the type the server settles on.
        return untyped ? 0 : BYTEA_OID;
    }
    if ( untyped ) {
        return 0;
    }
    switch ( m_kind ) {
    case Kind::Short: return INT2_OID;
    // int8 rather than numeric for wide values: a numeric compared with a bigint column
    // cannot use the column's index.
    case Kind::Long: return FitsInt4( m_long ) ? INT4_OID : INT8_OID;
    case Kind::ULong: return INT8_OID;
    default: return 0;
    }
}

SAField::SAField( SACommandResult const& result, int column ) : m_result( result ), m_column( column ) {}

std::string SAField::Name() const {
    return PQfname( m_result.Get(), m_column );
}

SADataType SAField::DataType() const {
    switch ( PQftype( m_result.Get(), m_column ) ) {
    case BOOL_OID: return SA_dtBool;
    case INT2_OID: return SA_dtShort;
    case INT4_OID: return SA_dtLong;
    case INT8_OID:
    case NUMERIC_OID: return SA_dtNumeric;
    case FLOAT4_OID:
    case FLOAT8_OID: return SA_dtDouble;
    case BYTEA_OID: return SA_dtBytes;
    case DATE_OID:
    case TIMESTAMP_OID:
    case TIMESTAMPTZ_OID: return SA_dtDateTime;
    default: return SA_dtString;
    }
}

bool SAField::isNull() const {
    if ( m_result.row < 0 || m_result.row >= PQntuples( m_result.Get() ) ) {
        throw SAException( "The field " + Name() + " is read with no current row." );
    }
    return PQgetisnull( m_result.Get(), m_result.row, m_column ) != 0;
}

char const* SAField::Text() const {
    return isNull() ? nullptr : PQgetvalue( m_result.Get(), m_result.row, m_column );
}

long SAField::asLong() const {
    char const* text = Text();
    if ( text == nullptr ) {
        return 0;
    }
    errno = 0;
    char* end = nullptr;
    long const value = std::strtol( text, &end, 10 );
    if ( end == text || *end != '\0' || errno == ERANGE ) {
        // Numeric columns may carry a fraction; anything else is no number.
        double const real = asDouble();
        if ( real < -9.2e18 || real > 9.2e18 ) {
            throw SAException( "The field " + Name() + " holds no integer: '" + text + "'" );
        }
        return static_cast<long>( real );
    }
    return value;
}

short SAField::asShort() const {
    long const value = asLong();
    if ( value < -32768 || value > 32767 ) {
        throw SAException( "The field " + Name() + " does not fit a short: " + asString() );
    }
    return static_cast<short>( value );
}

unsigned long SAField::asULong() const {
    char const* text = Text();
    if ( text != nullptr && text[0] != '-' ) {
        errno = 0;
        char* end = nullptr;
        unsigned long const value = std::strtoul( text, &end, 10 );
        if ( end != text && *end == '\0' && errno != ERANGE ) {
            return value;
        }
    }
    return static_cast<unsigned long>( asLong() );
}

double SAField::asDouble() const {
    char const* text = Text();
    if ( text == nullptr ) {
        return 0;
    }
    char* end = nullptr;
    double const value = std::strtod( text, &end );
    if ( end == text || *end != '\0' ) {
        throw SAException( "The field " + Name() + " holds no number: '" + text + "'" );
    }
    return value;
}

bool SAField::asBool() const {
    char const* text = Text();
    if ( text == nullptr ) {
        return false;
    }
    if ( std::strcmp( text, "t" ) == 0 || std::strcmp( text, "true" ) == 0 ) {
        return true;
    }
    if ( std::strcmp( text, "f" ) == 0 || std::strcmp( text, "false" ) == 0 ) {
        return false;
    }
    return asLong() != 0;
}

std::string SAField::asString() const {
    char const* text = Text();
    if ( text == nullptr ) {
        return std::string();
    }
    return std::string( text, static_cast<std::size_t>(
                                  PQgetlength( m_result.Get(), m_result.row, m_column ) ) );
}

std::string SAField::asBytes() const {
    char const* text = Text();
    if ( text == nullptr || PQftype( m_result.Get(), m_column ) != BYTEA_OID ) {
        return asString();
    }
    std::size_t length = 0;
    unsigned char* bytes =
        PQunescapeBytea( reinterpret_cast<unsigned char const*>( text ), &length );
    if ( bytes == nullptr ) {
        throw SAException( "The field " + Name() + " cannot be decoded." );
    }
    std::string result( reinterpret_cast<char const*>( bytes ), length );
    PQfreemem( bytes );
    return result;
}

SADateTime SAField::asDateTime() const {
    char const* text = Text();
    if ( text == nullptr ) {
        return SADateTime();
    }
    return SADateTime::FromText( text );
}

SACommand::SACommand() = default;

SACommand::SACommand( SAConnection* connection, std::string const& text, SACommandType type )
    : m_connection( connection ) {
    setCommandText( text, type );
}

SACommand::~SACommand() = default;

void SACommand::setConnection( SAConnection* connection ) {
    Close();
    m_connection = connection;
}

void SACommand::setCommandText( std::string const& text, SACommandType type ) {
    Close();
    m_text = text;
    m_params.clear();
    std::size_t const first = text.find_first_not_of( " \t\r\n" );
    std::size_t const last = text.find_last_not_of( " \t\r\n" );
    std::string const trimmed =
        first == std::string::npos ? std::string() : text.substr( first, last + 1 - first );
    m_procedure = type == SACommandType::StoredProcedure ||
                  ( type == SACommandType::Unknown && IsProcedureName( trimmed ) );
    if ( m_procedure ) {
        m_sent = trimmed;
        return;
    }
    SANamedParameters named = SARenameParameters( text );
    m_sent = std::move( named.text );
    for ( auto& name : named.names ) {
        m_params.push_back( std::make_unique<SAParam>( std::move( name ) ) );
    }
}

std::string SACommand::SentText() const {
    if ( !m_procedure ) {
        return m_sent;
    }
    std::string call = "SELECT * FROM " + m_sent + "(";
    for ( std::size_t i = 0; i < m_params.size(); ++i ) {
        call += ( i == 0 ? " $" : ", $" ) + std::to_string( i + 1 );
    }
    return call + ( m_params.empty() ? ")" : " )" );
}

void SACommand::Execute() {
    if ( m_connection == nullptr ) {
        throw SAException( "The command has no connection." );
    }
    Close();
    SAConnection::Impl const& connection = *m_connection->m_impl;
    connection.BeginIfManual();
    std::string const sent = SentText();
    PGresultPtr result;
    if ( m_params.empty() ) {
        // The simple protocol, which takes several statements in one text.
        result.reset( PQexec( connection.Open(), sent.c_str() ) );
    } else {
        std::size_t const count = m_params.size();
        std::vector<std::string> texts( count );
        std::vector<char const*> values( count );
        std::vector<Oid> types( count );
        std::vector<int> lengths( count );
        std::vector<int> formats( count );
        for ( std::size_t i = 0; i < count; ++i ) {
            SAParam const& param = *m_params[i];
            types[i] = param.TypeOid( m_procedure );
            if ( param.isNull() ) {
                continue;
            }
            texts[i] = param.asString();
            values[i] = texts[i].c_str();
            lengths[i] = static_cast<int>( texts[i].size() );
            formats[i] = param.m_kind == SAParam::Kind::Bytes ? 1 : 0;
        }
        result.reset( PQexecParams( connection.Open(), sent.c_str(), static_cast<int>( count ),
                                    types.data(), values.data(), lengths.data(), formats.data(),
                                    0 ) );
    }
    connection.Check( result );
    m_result = std::make_unique<SACommandResult>();
    m_result->result = std::move( result );
    int const fields = PQnfields( m_result->Get() );
    for ( int i = 0; i < fields; ++i ) {
        m_fields.push_back( std::make_unique<SAField>( *m_result, i ) );
    }
}

bool SACommand::isExecuted() const {
    return m_result != nullptr;
}

bool SACommand::isResultSet() const {
    return m_result && PQresultStatus( m_result->Get() ) == PGRES_TUPLES_OK;
}

bool SACommand::FetchNext() {
    if ( !isResultSet() || m_result->row + 1 >= PQntuples( m_result->Get() ) ) {
        // The fields keep the last row fetched, which callers that drain a command read.
        return false;
    }
    ++m_result->row;
    return true;
}

long SACommand::RowsAffected() const {
    if ( !m_result ) {
        return -1;
    }
    char const* count = PQcmdTuples( m_result->result.get() );
    return count != nullptr && *count != '\0' ? std::strtol( count, nullptr, 10 ) : -1;
}

SAParam& SACommand::Param( int index ) {
    if ( index < 1 || index > ParamCount() ) {
        throw SAException( "The command has no parameter " + std::to_string( index ) + "." );
    }
    return *m_params[static_cast<std::size_t>( index - 1 )];
}

SAParam& SACommand::Param( std::string const& name ) {
    for ( auto& param : m_params ) {
        if ( param->Name() == name ) {
            return *param;
        }
    }
    if ( !m_procedure ) {
        throw SAException( "The command has no parameter :" + name + "." );
    }
    m_params.push_back( std::make_unique<SAParam>( name ) );
    return *m_params.back();
}

int SACommand::FieldCount() const {
    return static_cast<int>( m_fields.size() );
}

SAField& SACommand::Field( int index ) {
    if ( index < 1 || index > FieldCount() ) {
        throw SAException( "The result has no field " + std::to_string( index ) + "." );
    }
    return *m_fields[static_cast<std::size_t>( index - 1 )];
}

SAField& SACommand::Field( std::string const& name ) {
    for ( auto& field : m_fields ) {
        if ( field->Name() == name ) {
            return *field;
        }
    }
    for ( auto& field : m_fields ) {
        if ( strcasecmp( field->Name().c_str(), name.c_str() ) == 0 ) {
            return *field;
        }
    }
    throw SAException( "The result has no field " + name + "." );
}

void SACommand::Close() {
    m_fields.clear();
    m_result.reset();
}

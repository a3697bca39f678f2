// SQLiteStatement.cpp - one prepared SQLite statement.

#include "Config/SQLiteStatement.h"

#include <sqlite3.h>

#include <cstring>
#include <utility>

#include "Config/SQLiteDatabase.h"
#include "Foundation/Assertions.h"
#include "Foundation/NumericConversion.h"
#include "Foundation/StringHelpers.h"
#include "Foundation/StringUtilities.h"

namespace {

// SQLite takes a 32-bit column index; one beyond that range is simply no column.
int ColumnArgument( std::uint32_t index ) {
    return index > 0x7FFFFFFFu ? -1 : static_cast<int>( index );
}

}  // namespace

SQLiteStatement::SQLiteStatement( SQLiteDatabase const& database, std::string const& sql )
    : m_rowPending( false ), m_lastResult( SQLITE_OK ), m_columnCount( 0 ), m_statement( nullptr ) {
    PrepareStatement( database, sql, OptionalRef<std::string>() );
}

SQLiteStatement::SQLiteStatement( SQLiteDatabase const& database,
                                  std::string const& sql,
                                  std::string& remainder )
    : m_rowPending( false ), m_lastResult( SQLITE_OK ), m_columnCount( 0 ), m_statement( nullptr ) {
    PrepareStatement( database, sql, OptionalRef<std::string>( remainder ) );
}

SQLiteStatement::SQLiteStatement( SQLiteStatement&& other ) noexcept
    : m_rowPending( std::exchange( other.m_rowPending, false ) ),
      m_lastResult( std::exchange( other.m_lastResult, SQLITE_OK ) ),
      m_columnCount( std::exchange( other.m_columnCount, 0 ) ),
      m_columnNames( std::move( other.m_columnNames ) ),
      m_statement( std::exchange( other.m_statement, nullptr ) ) {
    other.m_columnNames.clear();
}

SQLiteStatement& SQLiteStatement::operator=( SQLiteStatement&& other ) noexcept {
    if ( this != &other ) {
        sqlite3_finalize( m_statement );
        m_rowPending = std::exchange( other.m_rowPending, false );
        m_lastResult = std::exchange( other.m_lastResult, SQLITE_OK );
        m_columnCount = std::exchange( other.m_columnCount, 0 );
        m_columnNames = std::move( other.m_columnNames );
        other.m_columnNames.clear();
        m_statement = std::exchange( other.m_statement, nullptr );
    }
    return *this;
}

SQLiteStatement::~SQLiteStatement() {
    sqlite3_finalize( m_statement );
}

void SQLiteStatement::PrepareStatement( SQLiteDatabase const& database,
                                        std::string const& sql,
                                        OptionalRef<std::string> remainder ) {
    int length = Narrow<int>( sql.size() );
    sqlite3_finalize( m_statement );
    m_statement = nullptr;
    m_rowPending = false;
    m_columnCount = 0;
    m_columnNames.clear();

    char const* tail = nullptr;
    m_lastResult =
        sqlite3_prepare_v2( database.GetHandle(), sql.data(), length, &m_statement, &tail );
    if ( m_lastResult != SQLITE_OK ) {
        throw SQLiteStatementException( sqlite3_errstr( m_lastResult ), m_lastResult );
    }
    // Copied out before the remainder is written: it may be the very string that sql names.
    std::string rest = tail == nullptr
                           ? std::string()
                           : TrimWhiteSpace( std::string( tail, sql.data() + sql.size() ) );
    if ( !remainder.Exists() ) {
        if ( !rest.empty() ) {
            // A constructor that throws runs no destructor, and an unfinalised statement would
            // keep its connection from closing.
            sqlite3_finalize( m_statement );
            m_statement = nullptr;
            throw SQLiteStatementException( "Only a single statement supported." );
        }
        return;
    }
    remainder.Get() = std::move( rest );
}

bool SQLiteStatement::FetchNext() {
    if ( m_rowPending ) {
        m_rowPending = false;
        return m_lastResult == SQLITE_ROW;
    }
    m_lastResult = sqlite3_step( m_statement );
    if ( m_lastResult == SQLITE_ROW ) {
        if ( m_columnCount == 0 ) {
            UpdateColumnNames();
        }
        return true;
    }
    if ( m_lastResult == SQLITE_DONE ) {
        return false;
    }
    throw SQLiteStatementException(
        std::string( "FetchNext failed: " ) + sqlite3_errstr( m_lastResult ), m_lastResult );
}

bool SQLiteStatement::Execute() {
    bool row = FetchNext();
    m_rowPending = true;
    return row;
}

void SQLiteStatement::Reset() {
    m_lastResult = sqlite3_reset( m_statement );
    if ( m_lastResult != SQLITE_OK ) {
        throw SQLiteStatementException(
            std::string( "Reset failed: " ) + sqlite3_errstr( m_lastResult ), m_lastResult );
    }
    m_columnCount = 0;
    m_columnNames.clear();
    m_rowPending = false;
}

void SQLiteStatement::ClearBindings() {
    // A text without a statement has nothing bound, and SQLite must not get a null one here.
    m_lastResult = m_statement == nullptr ? SQLITE_OK : sqlite3_clear_bindings( m_statement );
    if ( m_lastResult != SQLITE_OK ) {
        throw SQLiteStatementException(
            std::string( "Clear bindings failed: " ) + sqlite3_errstr( m_lastResult ),
            m_lastResult );
    }
}

int SQLiteStatement::GetParameterIndex( std::string const& name ) {
    int index = 0;
    if ( !name.empty() && name[0] != ':' ) {
        index = sqlite3_bind_parameter_index( m_statement, ( ":" + name ).c_str() );
    }
    if ( index == 0 ) {
        index = sqlite3_bind_parameter_index( m_statement, name.c_str() );
    }
    if ( index == 0 ) {
        throw SQLiteBindException( name + " not found." );
    }
    return index;
}

std::uint32_t SQLiteStatement::GetColumnIndex( std::string const& name ) {
    for ( std::size_t i = 0; i < m_columnNames.size(); ++i ) {
        if ( EqualIgnoringCase( m_columnNames[i], name ) ) {
            return static_cast<std::uint32_t>( i );
        }
    }
    throw SQLiteStatementException( name + " not found." );
}

void SQLiteStatement::UpdateColumnNames() {
    if ( m_columnCount != 0 ) {
        return;
    }
    int count = sqlite3_column_count( m_statement );
    for ( int i = 0; i < count; ++i ) {
        char const* columnName = sqlite3_column_name( m_statement, i );
        m_columnNames.emplace_back( columnName == nullptr ? "" : columnName );
    }
    m_columnCount = count;
}

bool SQLiteStatement::IsColumnNull( std::uint32_t index ) {
    return sqlite3_column_type( m_statement, ColumnArgument( index ) ) == SQLITE_NULL;
}

bool SQLiteStatement::IsColumnNull( std::string const& name ) {
    return IsColumnNull( GetColumnIndex( name ) );
}

std::string SQLiteStatement::GetLastErrorMessage() const {
    return sqlite3_errstr( m_lastResult );
}

int SQLiteStatement::GetChangedCount() {
    // A text without a statement belongs to no connection and changed nothing.
    sqlite3* connection = sqlite3_db_handle( m_statement );
    return connection == nullptr ? 0 : sqlite3_changes( connection );
}

int SQLiteStatement::CheckBind( std::uint32_t index, int result ) {
    m_lastResult = result;
    if ( result != SQLITE_OK ) {
        throw SQLiteBindException( "Failed to bind parameter " + std::to_string( index ) + ": " +
                                   sqlite3_errstr( result ) );
    }
    return result;
}

int SQLiteStatement::BindStringParameter( std::uint32_t index, std::string const& value ) {
    if ( std::strlen( value.c_str() ) != value.size() ) {
        throw SQLiteBindException( "String contains embedded nulls" );
    }
    int length = Narrow<int>( value.size() );
    return CheckBind( index, sqlite3_bind_text( m_statement, ColumnArgument( index ), value.data(),
                                                length, SQLITE_TRANSIENT ) );
}

int SQLiteStatement::BindStringParameter( std::string const& name, std::string const& value ) {
    return BindStringParameter( static_cast<std::uint32_t>( GetParameterIndex( name ) ), value );
}

int SQLiteStatement::BindInt32Parameter( std::uint32_t index, std::int32_t value ) {
    return CheckBind( index, sqlite3_bind_int( m_statement, ColumnArgument( index ), value ) );
}

int SQLiteStatement::BindInt32Parameter( std::string const& name, std::int32_t value ) {
    return BindInt32Parameter( static_cast<std::uint32_t>( GetParameterIndex( name ) ), value );
}

int SQLiteStatement::BindInt64Parameter( std::uint32_t index, std::int64_t value ) {
    return CheckBind( index, sqlite3_bind_int64( m_statement, ColumnArgument( index ), value ) );
}

int SQLiteStatement::BindInt64Parameter( std::string const& name, std::int64_t value ) {
    return BindInt64Parameter( static_cast<std::uint32_t>( GetParameterIndex( name ) ), value );
}

int SQLiteStatement::BindDoubleParameter( std::uint32_t index, double value ) {
    return CheckBind( index, sqlite3_bind_double( m_statement, ColumnArgument( index ), value ) );
}

int SQLiteStatement::BindDoubleParameter( std::string const& name, double value ) {
    return BindDoubleParameter( static_cast<std::uint32_t>( GetParameterIndex( name ) ), value );
}

int SQLiteStatement::BindNullParameter( std::uint32_t index ) {
    return CheckBind( index, sqlite3_bind_null( m_statement, ColumnArgument( index ) ) );
}

int SQLiteStatement::BindNullParameter( std::string const& name ) {
    return BindNullParameter( static_cast<std::uint32_t>( GetParameterIndex( name ) ) );
}

int SQLiteStatement::BindBlobParameter( std::uint32_t index, Range<unsigned char const*> value ) {
    int length = Narrow<int>( value.size() );
    // SQLite binds NULL for a null pointer, which would turn an empty value into a missing one.
    static unsigned char const emptyBlob = 0;
    void const* data = value.begin() == nullptr ? &emptyBlob : value.begin();
    return CheckBind( index, sqlite3_bind_blob( m_statement, ColumnArgument( index ), data, length,
                                                SQLITE_TRANSIENT ) );
}

int SQLiteStatement::BindBlobParameter( std::string const& name,
                                        Range<unsigned char const*> value ) {
    return BindBlobParameter( static_cast<std::uint32_t>( GetParameterIndex( name ) ), value );
}

std::string SQLiteStatement::GetColumnAsString( std::uint32_t index ) {
    auto const* text = sqlite3_column_text( m_statement, ColumnArgument( index ) );
    return text == nullptr ? std::string() : std::string( reinterpret_cast<char const*>( text ) );
}

std::string SQLiteStatement::GetColumnAsString( std::string const& name ) {
    return GetColumnAsString( GetColumnIndex( name ) );
}

std::int32_t SQLiteStatement::GetColumnAsInt32( std::uint32_t index ) {
    return sqlite3_column_int( m_statement, ColumnArgument( index ) );
}

std::int32_t SQLiteStatement::GetColumnAsInt32( std::string const& name ) {
    return GetColumnAsInt32( GetColumnIndex( name ) );
}

std::int64_t SQLiteStatement::GetColumnAsInt64( std::uint32_t index ) {
    return sqlite3_column_int64( m_statement, ColumnArgument( index ) );
}

std::int64_t SQLiteStatement::GetColumnAsInt64( std::string const& name ) {
    return GetColumnAsInt64( GetColumnIndex( name ) );
}

double SQLiteStatement::GetColumnAsDouble( std::uint32_t index ) {
    return sqlite3_column_double( m_statement, ColumnArgument( index ) );
}

double SQLiteStatement::GetColumnAsDouble( std::string const& name ) {
    return GetColumnAsDouble( GetColumnIndex( name ) );
}

Range<unsigned char const*> SQLiteStatement::GetColumnAsBlob( std::uint32_t index ) {
    int column = ColumnArgument( index );
    int columnType = sqlite3_column_type( m_statement, column );
    KORVEL_ASSERT( columnType == SQLITE_BLOB || columnType == SQLITE3_TEXT ||
                   columnType == SQLITE_NULL );
    auto const* data =
        static_cast<unsigned char const*>( sqlite3_column_blob( m_statement, column ) );
    if ( data == nullptr ) {
        return Range<unsigned char const*>();
    }
    int size = sqlite3_column_bytes( m_statement, column );
    return Range<unsigned char const*>( data, data + size );
}

Range<unsigned char const*> SQLiteStatement::GetColumnAsBlob( std::string const& name ) {
    return GetColumnAsBlob( GetColumnIndex( name ) );
}

std::string EscapeLikePattern( std::string const& text, char escape ) {
    std::string pattern;
    pattern.reserve( text.size() );
    for ( char c : text ) {
        if ( c == '%' || c == '_' || c == escape ) {
            pattern.push_back( escape );
        }
        pattern.push_back( c );
    }
    return pattern;
}

// SOAPExistsInDB.cpp - the existence questions and the memory of their answers.

#include "SOAP/Caches/SQL/SOAPExistsInDB.h"

#include <cstdint>
#include <functional>

#include "Foundation/Exceptions.h"
#include "Runtime/ThreadModel.h"
#include "SQLAccess/SACommand.h"
#include "Server/Database/KorvelDatabaseQuery.h"
#include "Server/Database/SQLQueryRetry.h"

namespace {

constexpr unsigned int kNoId = 4294967295u;

// The names go into the statement's text, so only plain identifiers are taken.
void CheckIdentifier( std::string const& name ) {
    bool plain = !name.empty();
    for ( char const c : name ) {
        plain = plain && ( ( c >= 'a' && c <= 'z' ) || ( c >= 'A' && c <= 'Z' ) ||
                           ( c >= '0' && c <= '9' ) || c == '_' );
    }
    if ( !plain ) {
        throw DetailedException( "SOAPExistsInDB: Not a table or column name: " + name );
    }
}

KorvelDatabaseQuery ExistsQuery( std::string const& table, std::string const& column ) {
    CheckIdentifier( table );
    CheckIdentifier( column );
    return KorvelDatabaseQuery()
        .Postgres( "select 1 from " + table + " where " + column + " = :value LIMIT 1" )
        .SQLServer( "select top 1 1 from " + table + " where " + column + " = :value" );
}

bool Ask( SQLConnector& connector,
          KorvelDatabaseQuery const& query,
          std::function<void( SAParam& )> const& bind ) {
    return SQLQueryRetry::Execute<bool>( connector, [&]( SAConnection& connection ) {
        SACommand command( &connection, query.Get( connection ) );
        bind( command.Param( "value" ) );
        command.Execute();
        return command.FetchNext();
    } );
}

// A NUL between the parts, so that no table, column and value run into another's key.
std::string Key( std::string const& table, std::string const& column, std::string const& value ) {
    return table + '\0' + column + '\0' + value;
}

}  // namespace

SOAPExistsInDB::SOAPExistsInDB( ThreadModel& threadModel )
    : m_lock( threadModel.NewReadWriteLock() ) {}

bool SOAPExistsInDB::Remembered( std::string const& key,
                                 std::string const& table,
                                 SQLTimestamp const& mark,
                                 bool& answer ) const {
    ReadLock const lock = LockForReading( *m_lock );
    auto const found = m_answers.find( key );
    if ( found == m_answers.end() ) {
        return false;
    }
    if ( found->second ) {
        answer = true;
        return true;
    }
    auto const tableMark = m_tableMarks.find( table );
    if ( tableMark != m_tableMarks.end() && tableMark->second <= mark ) {
        answer = false;
        return true;
    }
    return false;
}

void SOAPExistsInDB::Remember( std::string const& key,
                               std::string const& table,
                               SQLTimestamp const& mark,
                               bool answer ) {
    WriteLock const lock = LockForWriting( *m_lock );
    m_answers.insert_or_assign( key, answer );
    m_tableMarks.insert_or_assign( table, mark );
}

bool SOAPExistsInDB::ExistsInDB( SQLConnector& connector,
                                 std::string const& table,
                                 std::string const& column,
                                 unsigned int id,
                                 SQLTimestamp const& mark ) {
    if ( id == 0 || id == kNoId ) {
        return false;
    }
    std::string const key = Key( table, column, std::to_string( id ) );
    bool answer = false;
    if ( Remembered( key, table, mark, answer ) ) {
        return answer;
    }
    // Ids are int4 columns: the number goes as its signed 32 bits.
    answer = Ask( connector, ExistsQuery( table, column ),
                  [id]( SAParam& param ) { param.setAsLong() = static_cast<std::int32_t>( id ); } );
    Remember( key, table, mark, answer );
    return answer;
}

bool SOAPExistsInDB::ExistsInDB( SQLConnector& connector,
                                 std::string const& table,
                                 std::string const& column,
                                 std::string const& value,
                                 SQLTimestamp const& mark ) {
    if ( value.empty() ) {
        return false;
    }
    std::string const key = Key( table, column, value );
    bool answer = false;
    if ( Remembered( key, table, mark, answer ) ) {
        return answer;
    }
    answer = Ask( connector, ExistsQuery( table, column ),
                  [&value]( SAParam& param ) { param.setAsString() = value; } );
    Remember( key, table, mark, answer );
    return answer;
}

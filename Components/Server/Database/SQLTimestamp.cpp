// SQLTimestamp.cpp - reading, binding and ranges of `sequence` values.

#include "Server/Database/SQLTimestamp.h"

#include "Foundation/Exceptions.h"
#include "SQLAccess/SACommand.h"
#include "SQLAccess/SAConnection.h"
#include "Server/Database/SQLConnector.h"
#include "Server/Database/SQLQueryRetry.h"

SQLTimestamp::SQLTimestamp( SAField const& field ) {
    if ( field.isNull() ) {
        return;
    }
    switch ( field.DataType() ) {
    case SA_dtShort:
    case SA_dtLong:
    case SA_dtNumeric:
        m_value = static_cast<std::uint64_t>( field.asULong() );
        return;
    default:
        break;
    }
    std::string const bytes = field.asBytes();
    if ( bytes.size() != 8 ) {
        throw DetailedException( "Invalid timestamp length: " + std::to_string( bytes.size() ) );
    }
    for ( char const byte : bytes ) {
        m_value = m_value * 256 + static_cast<unsigned char>( byte );
    }
}

void SQLTimestamp::Bind( SAConnection const& connection, SAParam& param ) const {
    if ( connection.Client() == SAClientPostgreSQL ) {
        param.setAsULong() = m_value;
        return;
    }
    std::string bytes( 8, '\0' );
    for ( int i = 0; i < 8; ++i ) {
        bytes[i] = static_cast<char>( ( m_value >> ( 8 * ( 7 - i ) ) ) & 0xFF );
    }
    param.setAsBytes() = bytes;
}

SQLTimestamp GetMaxSequence( SQLConnector& connector, std::string const& table ) {
    MutexLock const lock = LockMutex( connector.GetMutex() );
    return SQLQueryRetry::ExecuteLocked<SQLTimestamp>(
        connector, lock, [&]( SAConnection& connection ) {
            SACommand command( &connection, "select max( sequence ) as sequence from " + table );
            command.Execute();
            return command.FetchNext() ? SQLTimestamp( command.Field( "sequence" ) )
                                       : SQLTimestamp();
        } );
}

SQLTimestampRange MakeSQLTimestampRange( SQLConnector& connector,
                                         SQLTimestamp from,
                                         std::string const& table ) {
    return SQLTimestampRange{ from, GetMaxSequence( connector, table ) };
}

SQLTimestampRange MakeNextSQLTimestampRange( SQLConnector& connector,
                                             SQLTimestampRange const& previous,
                                             std::string const& table ) {
    return MakeSQLTimestampRange( connector, previous.high, table );
}

// KorvelDatabaseQuery.cpp - engine names and the per-engine text forms of statements.

#include "Server/Database/KorvelDatabaseQuery.h"

#include <cstdio>

#include "Foundation/LogStream.h"
#include "SQLAccess/SACommand.h"

namespace KorvelDatabaseEngines {

std::string GetEngineName( SupportedEngine engine ) {
    switch ( engine ) {
    case SQLServerEngine: return "sqlserver";
    case PostgresEngine: return "postgres";
    case SQLiteEngine: return "sqlite";
    default: return "Invalid database engine.";
    }
}

SupportedEngine GetEngineType( std::string const& name ) {
    for ( SupportedEngine engine : { SQLServerEngine, PostgresEngine, SQLiteEngine } ) {
        if ( name == GetEngineName( engine ) ) {
            return engine;
        }
    }
    return NoEngine;
}

eSAClient GetClientEngineType( SupportedEngine engine ) {
    switch ( engine ) {
    case SQLServerEngine: return SAClientSQLServer;
    case PostgresEngine: return SAClientPostgreSQL;
    case SQLiteEngine: return SAClientSQLite;
    default: throw KorvelDatabaseEngineNotSupported( engine );
    }
}

SupportedEngine GetEngineType( eSAClient client ) {
    switch ( client ) {
    case SAClientSQLServer: return SQLServerEngine;
    case SAClientPostgreSQL: return PostgresEngine;
    case SAClientSQLite: return SQLiteEngine;
    default: return NoEngine;
    }
}

void VerifyEngine( SupportedEngine engine ) {
    GetClientEngineType( engine );
}

}  // namespace KorvelDatabaseEngines

using namespace KorvelDatabaseEngines;

KorvelDatabaseEngineNotSupported::KorvelDatabaseEngineNotSupported( SupportedEngine engine )
    : DetailedException(
          "KorvelDatabaseEngineNotSupported: The requested database engine is not supported. " +
          GetEngineName( engine ) ) {}

QueryForDatabaseEngineNotFound::QueryForDatabaseEngineNotFound( SupportedEngine engine )
    : DetailedException( "QueryForDatabaseEngineNotFound: The requested query was not defined "
                         "for the specified database engine. " +
                         GetEngineName( engine ) ) {}

KorvelDatabaseQuery& KorvelDatabaseQuery::Query( SupportedEngine engine, std::string const& text ) {
    m_texts[engine] = text;
    return *this;
}

KorvelDatabaseQuery& KorvelDatabaseQuery::SQLServer( std::string const& text ) {
    return Query( SQLServerEngine, text );
}

KorvelDatabaseQuery& KorvelDatabaseQuery::Postgres( std::string const& text ) {
    return Query( PostgresEngine, text );
}

KorvelDatabaseQuery& KorvelDatabaseQuery::All( std::string const& text, unsigned flags ) {
    SQLServer( text );
    if ( ( flags & ReplaceIsNull ) == 0 ) {
        return Postgres( text );
    }
    std::string const from = "isnull(";
    std::string const to = "coalesce(";
    std::string replaced;
    std::size_t at = 0;
    for ( std::size_t found; ( found = text.find( from, at ) ) != std::string::npos;
          at = found + from.size() ) {
        replaced.append( text, at, found - at ).append( to );
    }
    return Postgres( replaced.append( text, at, std::string::npos ) );
}

KorvelDatabaseQuery& KorvelDatabaseQuery::SQLServerInsertAndReturn( std::string const& head,
                                                                    std::string const& tail,
                                                                    std::string const& returned ) {
    return SQLServer( head + " output inserted." + returned + " " + tail );
}

KorvelDatabaseQuery& KorvelDatabaseQuery::PostgresInsertAndReturn( std::string const& head,
                                                                   std::string const& tail,
                                                                   std::string const& returned ) {
    return Postgres( head + " " + tail + " returning " + returned + ";" );
}

KorvelDatabaseQuery& KorvelDatabaseQuery::AllInsertAndReturn( std::string const& head,
                                                              std::string const& tail,
                                                              std::string const& returned ) {
    SQLServerInsertAndReturn( head, tail, returned );
    return PostgresInsertAndReturn( head, tail, returned );
}

KorvelDatabaseQuery& KorvelDatabaseQuery::SQLServerBlock( std::string const& body ) {
    return SQLServer( "BEGIN\n" + body + "END\n" );
}

KorvelDatabaseQuery& KorvelDatabaseQuery::PostgresBlock( std::string const& body,
                                                         std::string const& declarations ) {
    std::string text = "DO $$\n";
    if ( !declarations.empty() ) {
        text += "DECLARE\n" + declarations + "\n";
    }
    return Postgres( text + "BEGIN\n" + body + "END;\n$$ LANGUAGE plpgsql;\n" );
}

KorvelDatabaseQuery& KorvelDatabaseQuery::AllBlock( std::string const& body ) {
    SQLServerBlock( body );
    return PostgresBlock( body, std::string() );
}

KorvelDatabaseQuery& KorvelDatabaseQuery::Procedure( std::string const& name,
                                                     std::string const& arguments ) {
    SQLServer( "exec " + name + " " + arguments );
    return Postgres( "SELECT * FROM " + name + "( " + arguments + " )" );
}

KorvelDatabaseQuery& KorvelDatabaseQuery::DateDiff( int days ) {
    SQLServer( SQLServerDateDiff( days ) );
    return Postgres( PostgresDateDiff( days ) );
}

std::string KorvelDatabaseQuery::SQLServerDateDiff( int days ) {
    return "( dateadd( day, " + std::to_string( days ) + ", getutcdate() ) )";
}

std::string KorvelDatabaseQuery::PostgresDateDiff( int days ) {
    // Through long long, so that the smallest int turns positive too.
    long long const magnitude = days < 0 ? -static_cast<long long>( days ) : days;
    return std::string( "( getutcdate() " ) + ( days < 0 ? "-" : "+" ) + " INTERVAL '" +
           std::to_string( magnitude ) + " day' )";
}

std::string const& KorvelDatabaseQuery::Get( SAConnection const& connection ) const {
    return Get( GetEngineType( connection.Client() ) );
}

std::string const& KorvelDatabaseQuery::Get( SupportedEngine engine ) const {
    auto const found = m_texts.find( engine );
    if ( found == m_texts.end() ) {
        throw QueryForDatabaseEngineNotFound( engine );
    }
    return found->second;
}

void KorvelDatabaseQuery::BindLongTextColumn( SAConnection const& connection,
                                              SAParam& param,
                                              std::string const& text ) {
    std::string const value( text.c_str() );
    if ( connection.Client() == SAClientSQLServer ) {
        param.setAsCLob() = value;
    } else {
        param.setAsLongChar() = value;
    }
}

std::string EscapeLogValue( std::string const& value ) {
    std::string result;
    for ( char const c : value ) {
        unsigned char const byte = static_cast<unsigned char>( c );
        if ( c == '\'' || c == '\\' ) {
            result += '\\';
            result += c;
        } else if ( c == '\n' ) {
            result += "\\n";
        } else if ( c == '\r' ) {
            result += "\\r";
        } else if ( c == '\t' ) {
            result += "\\t";
        } else if ( byte < 0x20 || byte == 0x7f ) {
            char hex[8];
            std::snprintf( hex, sizeof hex, "\\x%02x", byte );
            result += hex;
        } else {
            result += c;
        }
    }
    return result;
}

std::string KorvelDatabaseQuery::SACommandToLogString( SACommand& command ) {
    std::string text = command.CommandText();
    if ( command.ParamCount() > 0 ) {
        text += "\n(";
        for ( int i = 1; i <= command.ParamCount(); ++i ) {
            text += " :" + std::to_string( i ) + " = '" + EscapeLogValue( command.Param( i ).asString() ) +
                    "'";
        }
        text += " )";
    }
    return text;
}

void KorvelDatabaseQuery::LogAndExecute( SACommand& command, std::string const& suffix ) {
    KORVEL_LOG_TO( 0, LogName::Sql, 60,
                   "SQL: " << SACommandToLogString( command ) << suffix << std::endl );
    command.Execute();
}

template <typename Container>
std::string Join( Container const& elements, std::string const& separator ) {
    std::string result;
    bool first = true;
    for ( auto const& element : elements ) {
        if ( !first ) {
            result += separator;
        }
        result += element;
        first = false;
    }
    return result;
}

template std::string Join( std::vector<std::string> const&, std::string const& );

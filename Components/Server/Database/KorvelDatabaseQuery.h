// KorvelDatabaseQuery.h - the supported database engines and statements kept per engine.

#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Foundation/Exceptions.h"
#include "SQLAccess/SAConnection.h"

class SACommand;
class SAParam;

namespace KorvelDatabaseEngines {

enum SupportedEngine : std::uint32_t {
    NoEngine = 0,
    SQLServerEngine = 1,
    PostgresEngine = 2,
    SQLiteEngine = 3,
};

// "sqlserver", "postgres", "sqlite"; "Invalid database engine." for any other value.
std::string GetEngineName( SupportedEngine engine );

// Exact, case-sensitive; NoEngine for any other name.
SupportedEngine GetEngineType( std::string const& name );

// The client kind of the engine; throws KorvelDatabaseEngineNotSupported for NoEngine and others.
eSAClient GetClientEngineType( SupportedEngine engine );

// The engine of the client kind; NoEngine for every kind but SQL Server, PostgreSQL and SQLite.
SupportedEngine GetEngineType( eSAClient client );

// Throws KorvelDatabaseEngineNotSupported unless the engine is one of the three.
void VerifyEngine( SupportedEngine engine );

}  // namespace KorvelDatabaseEngines

class KorvelDatabaseEngineNotSupported : public DetailedException {
public:
    explicit KorvelDatabaseEngineNotSupported( KorvelDatabaseEngines::SupportedEngine engine );
};

class QueryForDatabaseEngineNotFound : public DetailedException {
public:
    explicit QueryForDatabaseEngineNotFound( KorvelDatabaseEngines::SupportedEngine engine );
};

// One statement with a text per engine; the connection it runs on picks the text. Builders return
// the object so that calls chain; setting an engine's text again replaces it.
class KorvelDatabaseQuery {
public:
    // Bit of All: on PostgreSQL every "isnull(" becomes "coalesce(".
    static constexpr unsigned ReplaceIsNull = 1;

    KorvelDatabaseQuery& Query( KorvelDatabaseEngines::SupportedEngine engine,
                                std::string const& text );

    KorvelDatabaseQuery& SQLServer( std::string const& text );

    KorvelDatabaseQuery& Postgres( std::string const& text );

    KorvelDatabaseQuery& All( std::string const& text, unsigned flags );

    KorvelDatabaseQuery& SQLServerInsertAndReturn( std::string const& head,
                                                   std::string const& tail,
                                                   std::string const& returned );

    KorvelDatabaseQuery& PostgresInsertAndReturn( std::string const& head,
                                                  std::string const& tail,
                                                  std::string const& returned );

    KorvelDatabaseQuery& AllInsertAndReturn( std::string const& head,
                                             std::string const& tail,
                                             std::string const& returned );

    KorvelDatabaseQuery& SQLServerBlock( std::string const& body );

    KorvelDatabaseQuery& PostgresBlock( std::string const& body, std::string const& declarations );

    KorvelDatabaseQuery& AllBlock( std::string const& body );

    KorvelDatabaseQuery& Procedure( std::string const& name, std::string const& arguments );

    // The current UTC time plus the days (negative: in the past), as a fragment of a statement.
    KorvelDatabaseQuery& DateDiff( int days );

    static std::string SQLServerDateDiff( int days );

    static std::string PostgresDateDiff( int days );

    // The text for the connection's engine; throws QueryForDatabaseEngineNotFound without one.
    std::string const& Get( SAConnection const& connection ) const;

    std::string const& Get( KorvelDatabaseEngines::SupportedEngine engine ) const;

    // Binds a text of any length, up to its first NUL.
    static void BindLongTextColumn( SAConnection const& connection,
                                    SAParam& param,
                                    std::string const& text );

    // The command text and, when it has parameters, a second line
    // "( :1 = 'value' :2 = 'value' )". Values are escaped so that no text of theirs can break
    // or forge a log line.
    static std::string SACommandToLogString( SACommand& command );

    // Logs "SQL: ", the rendering and the suffix at level 60 in the SQL log, then executes.
    static void LogAndExecute( SACommand& command, std::string const& suffix );

private:
    std::map<KorvelDatabaseEngines::SupportedEngine, std::string> m_texts;
};

// Quotes, backslashes and control characters escaped, so that a value quoted in a log line
// cannot end its quotes, start a new line or carry terminal controls.
std::string EscapeLogValue( std::string const& value );

// The elements with the separator between neighbours.
template <typename Container>
std::string Join( Container const& elements, std::string const& separator );

extern template std::string Join( std::vector<std::string> const&, std::string const& );

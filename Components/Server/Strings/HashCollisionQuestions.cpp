// HashCollisionQuestions.cpp - grouping colliding hashes into questions, inserting them in one
// transaction, and reading their answers back.

#include "Server/Strings/HashCollisionQuestions.h"

#include <algorithm>

#include "Foundation/LogStream.h"
#include "Foundation/StringUtilities.h"
#include "Runtime/Clock.h"
#include "SOAP/Results/ResultCache.h"
#include "SQLAccess/SACommand.h"
#include "SQLAccess/SAConnection.h"
#include "Server/Database/DatabaseConnectionPool.h"
#include "Server/Database/KorvelDatabaseQuery.h"
#include "Server/Database/SQLCommand.h"
#include "Server/Database/SQLTransaction.h"
#include "Server/Results/SQLQueryMessage.h"
#include "Server/Results/SelectResultShape.h"
#include "Server/Strings/PerSensorStringCache.h"

namespace {

constexpr unsigned ExactResultType = 1;
constexpr unsigned PatternResultType = 11;

// The arguments both spec procedures share after the what hash (and the filter's how hash).
char const SpecArguments[] =
    ":how_reg_ex, :max_age_seconds, :not_flag, :greater_flag, :equal_flag, :ignore_case_flag, "
    ":substring_flag, :all_values_flag, :all_times_flag, :utf8_flag, :delimiter, "
    ":delimiter_index, :result_type";

struct SpecFields {
    unsigned what = 0;
    std::string pattern;
    unsigned maxAge = 0;
    unsigned equal = 0;
    unsigned ignoreCase = 0;
    unsigned utf8 = 0;
    unsigned resultType = ExactResultType;
};

// Calls the procedure and gives the new spec's id, 0 when it returns no row.
unsigned InsertSpec( SAConnection& connection,
                     KorvelDatabaseQuery const& query,
                     SpecFields const& fields,
                     bool withHowHash ) {
    SQLCommand command( connection, query );
    command.SetParam( "what_hash", fields.what );
    if ( withHowHash ) {
        command.SetParam( "how_hash", 0u );
    }
    command.SetParam( "how_reg_ex", fields.pattern );
    // The procedures take these as integer: a long binds as one, an unsigned as a bigint.
    auto integer = [&command]( char const* name, unsigned value ) {
        command.Param( name ).setAsLong() = static_cast<long>( value );
    };
    for ( char const* zero : { "not_flag", "greater_flag", "substring_flag", "all_values_flag",
                               "all_times_flag", "delimiter", "delimiter_index" } ) {
        integer( zero, 0 );
    }
    integer( "max_age_seconds", fields.maxAge );
    integer( "equal_flag", fields.equal );
    integer( "ignore_case_flag", fields.ignoreCase );
    integer( "utf8_flag", fields.utf8 );
    integer( "result_type", fields.resultType );
    command.Execute();
    unsigned id = 0;
    if ( command.FetchNext() ) {
        id = command.GetNumeric( "spec_id" );
    }
    return id;
}

}  // namespace

HashCollisionQuestions::HashCollisionQuestions( SQLStringHashes& store,
                                                SQLQueryMessage& results,
                                                DatabaseConnectionPool& pool,
                                                Clock& clock )
    : m_store( store ), m_results( results ), m_pool( pool ), m_clock( clock ) {}

void HashCollisionQuestions::DoResolveHashCollisions( unsigned what,
                                                      PerSensorStringCache& cache,
                                                      std::map<unsigned, std::set<unsigned>>& collisions ) {
    // At least one pair per question: 0 would make a question of no texts.
    std::size_t const textsPerQuestion = 2 * std::max( 1u, m_store.GetMaxCollisionsPerQuestion() );
    std::vector<std::string> texts;
    std::set<unsigned> computerIds;
    std::size_t remaining = collisions.size();
    for ( auto const& [how, computers] : collisions ) {
        --remaining;
        std::pair<std::string, std::string> const pair = cache.GetCollidingStrings( how );
        texts.push_back( pair.first );
        texts.push_back( pair.second );
        computerIds.insert( computers.begin(), computers.end() );
        if ( texts.size() < textsPerQuestion ) {
            continue;
        }
        CreateCollisionQuestion( what, cache.GetIgnoreCaseFlag(), texts, computerIds );
        texts.clear();
        computerIds.clear();
        unsigned const limit = m_store.GetMaxActiveCollisionQuestions();
        if ( m_store.GetActiveCollisionQuestions() > limit && remaining != 0 ) {
            KORVEL_LOG( 10, "HashCollisionResolution: Active Collision Questions Limit exceeded.  "
                            "max_active_collision_questions="
                                << limit << " collisions ignored: " << remaining );
            break;
        }
    }
    CreateCollisionQuestion( what, cache.GetIgnoreCaseFlag(), texts, computerIds );
    collisions.clear();
}

std::pair<std::string, unsigned> HashCollisionQuestions::SelectPattern( std::string const& text,
                                                                        std::size_t prefixLength ) {
    if ( text.size() <= prefixLength ) {
        return { text, ExactResultType };
    }
    // A cut inside a UTF-8 sequence would make the text invalid for the database; back off to
    // the start of that character.
    std::size_t cut = prefixLength;
    while ( cut > 0 && ( static_cast<unsigned char>( text[cut] ) & 0xC0 ) == 0x80 ) {
        --cut;
    }
    return { EscapeRegExCharacters( text.substr( 0, cut ) ) + ".*", PatternResultType };
}

std::pair<std::string, std::size_t> HashCollisionQuestions::ComputerIDPattern(
    std::set<unsigned> const& computerIds ) {
    std::string pattern;
    std::size_t appended = 0;
    for ( unsigned id : computerIds ) {
        if ( !pattern.empty() ) {
            pattern += "|";
        }
        pattern += '(';
        pattern += std::to_string( id );
        pattern += ')';
        ++appended;
        if ( pattern.size() > ComputerIDPatternLimit ) {
            break;
        }
    }
    return { pattern, computerIds.size() - appended };
}

void HashCollisionQuestions::CreateCollisionQuestion( unsigned what,
                                                      bool ignoreCase,
                                                      std::vector<std::string>& texts,
                                                      std::set<unsigned> computerIds ) {
    if ( computerIds.empty() || texts.empty() ) {
        return;
    }
    std::size_t const textsPerQuestion = 2 * std::max( 1u, m_store.GetMaxCollisionsPerQuestion() );
    std::size_t const prefixLength = TextBudget / std::min( texts.size(), textsPerQuestion );
    auto const [computerPattern, leftOut] = ComputerIDPattern( computerIds );
    if ( leftOut != 0 ) {
        KORVEL_LOG( 10, "HashCollisionResolution: ComputerID String Limit Limit exceeded. limit="
                            << ComputerIDPatternLimit << " cids ignored: " << leftOut );
    }

    KorvelDatabaseQuery selectSpec;
    selectSpec.Procedure( "insert_select_spec", std::string( ":what_hash, " ) + SpecArguments );
    KorvelDatabaseQuery filterSpec;
    filterSpec.Procedure( "insert_filter_spec", std::string( ":what_hash, :how_hash, " ) + SpecArguments );
    KorvelDatabaseQuery question;
    question.AllInsertAndReturn(
        "insert into questions (boolean_bits, not_bits, user_id, expiration, group_id, "
        "estimated_total, mr_group_id, and_flag, not_flag, skip_lock_flag)",
        "values (0, 0, :user_id, :expiration, :group_id, 0, :mr_group_id, 0, 0, 0 )", "id" );
    KorvelDatabaseQuery linkFilter;
    linkFilter.All( "insert into questions_filter_specs ( question_id, filter_spec_id ) values ( :qid, :fsid )", 0 );
    KorvelDatabaseQuery linkSelect;
    linkSelect.All( "insert into questions_select_specs ( question_id, select_spec_id ) values ( :qid, :ssid )", 0 );
    KorvelDatabaseQuery expire;
    // Named where the server's other statements number their parameters: the access layer binds
    // names only.
    expire.SQLServer( "update questions set expiration = dateadd( second, :seconds, getutcdate() ) where id = :id" )
        .Postgres( "update questions set expiration = ( getutcdate() + ( INTERVAL '1 second' * :seconds ) ) where id = :id" );

    unsigned questionId = 0;
    {
        DatabaseConnectionPool::Connection connector = m_pool.GetConection();
        MutexLock const lock = LockMutex( connector->GetMutex() );
        SAConnection& connection = connector->GetConnection( lock );
        // All or nothing: a question without its specs would be asked of agents to no use.
        SQLTransaction transaction( connection );

        std::vector<unsigned> selectSpecIds;
        for ( std::string const& text : texts ) {
            SpecFields fields;
            fields.what = what;
            std::tie( fields.pattern, fields.resultType ) = SelectPattern( text, prefixLength );
            fields.maxAge = MaxAnswerAgeSeconds;
            fields.equal = 1;
            fields.ignoreCase = ignoreCase ? 1 : 0;
            fields.utf8 = 1;
            if ( unsigned const id = InsertSpec( connection, selectSpec, fields, false ) ) {
                selectSpecIds.push_back( id );
            }
        }
        SpecFields filter;
        filter.what = ComputerIDWhatHash;
        filter.pattern = computerPattern;
        filter.ignoreCase = ignoreCase ? 1 : 0;
        filter.resultType = PatternResultType;
        unsigned const filterSpecId = InsertSpec( connection, filterSpec, filter, true );

        SQLCommand insert( connection, question );
        insert.SetParam( "user_id", 0u );
        insert.SetParam( "expiration", StartOfGregorianYear( 1900 ) );
        insert.SetParam( "group_id", 0u );
        insert.SetParam( "mr_group_id", 0u );
        insert.Execute();
        if ( !insert.FetchNext() ) {
            throw SQLException( "the new collision question returned no id" );
        }
        questionId = insert.GetNumeric( "id" );

        SQLCommand filterLink( connection, linkFilter );
        filterLink.SetParam( "qid", questionId );
        filterLink.SetParam( "fsid", filterSpecId );
        filterLink.Execute();
        for ( unsigned id : selectSpecIds ) {
            SQLCommand selectLink( connection, linkSelect );
            selectLink.SetParam( "qid", questionId );
            selectLink.SetParam( "ssid", id );
            selectLink.Execute();
        }
        SQLCommand expiration( connection, expire );
        expiration.SetParam( "id", questionId );
        expiration.Param( "seconds" ).setAsLong() = static_cast<long>( QuestionLifetimeSeconds );
        expiration.Execute();
        transaction.Commit();
    }
    m_store.AddCollisionQuestion( what, questionId, m_clock.NowMonotonic() );
}

void HashCollisionQuestions::CheckCollisionQuestionResults( unsigned what,
                                                            PerSensorStringCache& cache,
                                                            std::set<unsigned>& questionIds ) {
    for ( unsigned id : questionIds ) {
        // The store forgets questions 900 seconds after they were asked.
        if ( m_store.IsCollisionQuestionActive( id ) ) {
            ProcessQuestionResults( m_results, cache, id );
        } else {
            m_store.RemoveCollisionQuestion( what, id );
        }
    }
}

void HashCollisionQuestions::ProcessQuestionResults( SQLQueryMessage& results,
                                                     PerSensorStringCache& cache,
                                                     unsigned questionId ) {
    ResultCache const copy = results.GetCopyOfResultCache( questionId );
    std::size_t const columns = copy.whatHashVector.size();
    auto resolve = [&cache]( unsigned how, unsigned computer, std::size_t column ) {
        if ( how > QueryMessage::StaleSensorHash ) {
            cache.ResolveHashCollision( how, computer, column % 2 == 0 );
        }
    };
    for ( auto const& [computer, row] : copy.computerToResultMap ) {
        if ( QueryMessage::IsDeletedResult( row, columns ) ) {
            continue;
        }
        std::size_t lists = 0;
        std::size_t values = 0;
        for ( std::size_t column = 0; column < columns; ++column ) {
            if ( IsPluralColumn( row, column ) ) {
                if ( lists < row.pluralResults.size() ) {
                    for ( unsigned how : row.pluralResults[lists] ) {
                        resolve( how, row.computerID, column );
                    }
                }
                ++lists;
            } else if ( values < row.singularResults.size() ) {
                resolve( row.singularResults[values++], row.computerID, column );
            }
        }
    }
}

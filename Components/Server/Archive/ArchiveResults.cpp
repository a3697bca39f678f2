// ArchiveResults.cpp - writing complete results of archived questions into the archive database,
// and the batch of their answer texts.

#include <ostream>
#include <vector>

#include "Foundation/Assertions.h"
#include "Foundation/Exceptions.h"
#include "Foundation/LogStream.h"
#include "SOAP/Commands/EstimatedTotal.h"
#include "SOAP/Results/ResultCache.h"
#include "SQLAccess/SACommand.h"
#include "SQLAccess/SAConnection.h"
#include "SQLAccess/SAException.h"
#include "Server/Archive/QuestionResultsArchiver.h"
#include "Server/Database/KorvelDatabaseQuery.h"
#include "Server/Database/SQLTransaction.h"
#include "Server/Results/ResultCacheInfo.h"
#include "Server/Results/SQLQueryMessage.h"
#include "Server/Strings/HashNotFound.h"
#include "Server/Strings/SQLStringHashes.h"

namespace {

constexpr char const* kSession = "archive_session";
constexpr double kEstimateRefreshSeconds = 5;
constexpr double kExpiredActionPause = 2592000;
constexpr char const* kUnavailableSensor = "[sensor name currently unavailable]";

KorvelDatabaseQuery const& InsertQuestionCall() {
    static KorvelDatabaseQuery const query = KorvelDatabaseQuery().Procedure(
        "insert_archive_question",
        ":question_id, :saved_question_id, :group_id, :user_id, :report_count, :tested, :passed, "
        ":mr_tested, :mr_passed, :seconds_since_issued, :seconds_until_expires, :row_count, "
        ":row_count_machines, :row_count_flag, :issue_seconds, :mr_group_id" );
    return query;
}

KorvelDatabaseQuery const& InsertColumnCall() {
    static KorvelDatabaseQuery const query = KorvelDatabaseQuery().Procedure(
        "insert_archive_column", ":archive_question_id, :column_id, :what_hash, :what_name, :result_type" );
    return query;
}

KorvelDatabaseQuery const& InsertResultCall() {
    static KorvelDatabaseQuery const query = KorvelDatabaseQuery().Procedure(
        "insert_archive_result", ":archive_question_id, :row_id, :column_id, :value" );
    return query;
}

KorvelDatabaseQuery const& WriteStringCall() {
    static KorvelDatabaseQuery const query =
        KorvelDatabaseQuery().Procedure( "archive_write_strings", ":value, :hash, :what_hash, :error_flag" );
    return query;
}

void BindSigned( SACommand& command, char const* name, std::uint32_t value ) {
    command.Param( name ).setAsLong() = static_cast<std::int32_t>( value );
}

void BindUnsigned( SACommand& command, char const* name, std::uint32_t value ) {
    command.Param( name ).setAsULong() = value;
}

// A refusal of the row itself (SQLSTATE classes 22, data exception, and 23, integrity
// constraint): the connection is sound, and sending the same row again would fail again.
bool IsRowRefused( SAException const& error ) {
    std::string const& state = error.SQLState();
    return state.size() == 5 && state[0] == '2' && ( state[1] == '2' || state[1] == '3' );
}

// The sensor of the what hash as the string store knows it, or the placeholder.
SensorNameData SensorOfWhatHash( SQLStringHashes& hashes, std::uint32_t what ) {
    SensorNameData sensor( what, "", QueryMessage::FilterOperation::String, true, "", "", 0 );
    try {
        unsigned const id = hashes.GetNameStringIDFromHash( what );
        if ( id != 0xFFFFFFFFu ) {
            return hashes.GetNameDataByID( id );
        }
        unsigned const temp = hashes.GetTempSensorIDFromHash( what );
        if ( temp != 0xFFFFFFFFu ) {
            return hashes.GetTempSensorDataByID( temp );
        }
    } catch ( ... ) {
        // The tables were swapped between the two reads: as unknown.
    }
    sensor.SetName( kUnavailableSensor );
    return sensor;
}

std::uint32_t ResultType( QueryMessage::FilterOperation::OperatorType type, bool ignoreCase ) {
    return 2 * static_cast<std::uint32_t>( type ) + ( ignoreCase ? 1 : 0 );
}

// One column row; reused for every column of a question.
class ColumnWriter {
public:
    ColumnWriter( SAConnection& connection, std::uint32_t aqid )
        : m_command( &connection, InsertColumnCall().Get( connection ) ) {
        BindSigned( m_command, "archive_question_id", aqid );
    }

    void Write( std::uint32_t columnID, std::uint32_t what, std::string const& name, std::uint32_t type ) {
        BindSigned( m_command, "column_id", columnID );
        BindSigned( m_command, "what_hash", what );
        KorvelDatabaseQuery::BindLongTextColumn( *m_command.Connection(), m_command.Param( "what_name" ), name );
        BindSigned( m_command, "result_type", type );
        m_command.Execute();
    }

private:
    SACommand m_command;
};

class ResultWriter {
public:
    ResultWriter( SAConnection& connection, std::uint32_t aqid )
        : m_command( &connection, InsertResultCall().Get( connection ) ) {
        BindSigned( m_command, "archive_question_id", aqid );
    }

    void Write( std::uint32_t rowID, std::uint32_t columnID, std::uint32_t value ) {
        BindSigned( m_command, "row_id", rowID );
        BindSigned( m_command, "column_id", columnID );
        BindSigned( m_command, "value", value );
        m_command.Execute();
    }

private:
    SACommand m_command;
};

bool IsPluralColumn( QueryMessage::SelectResult const& result, std::size_t column ) {
    std::size_t const byte = column / 8;
    return byte < result.pluralFlags.size() && ( result.pluralFlags[byte] & ( 0x80u >> ( column % 8 ) ) ) != 0;
}

}  // namespace

bool QuestionResultsArchiver::IsErrorText( std::string const& text ) {
    static char const* const prefixes[] = {
        "KRV-Error:",
        "Script execution time was exceeded",
        "Script execution was terminated",
        "CScript Error:",
        "Input Error:",
    };
    for ( char const* prefix : prefixes ) {
        if ( text.compare( 0, std::char_traits<char>::length( prefix ), prefix ) == 0 ) {
            return true;
        }
    }
    return false;
}

bool QuestionResultsArchiver::IsActionStatusQuestion( ArchiveQuestion const& q, ResultCache const& cache ) const {
    return ( q.id & ActionKeyBit ) != 0 && !q.expired_flag && cache.whatHashVector.size() == 2 &&
           cache.whatHashVector[1] == ACTION_STATUS_WHAT_HASH;
}

void QuestionResultsArchiver::ArchiveResults( ArchiveQuestion& q, SAConnection& connection, AbsoluteTime now ) {
    if ( ( now - m_estimatedTotalTime ).Seconds() >= kEstimateRefreshSeconds ) {
        m_estimatedTotal = GetEstimatedTotal();
        m_estimatedTotalTime = now;
    }
    std::set<std::uint32_t> const qids = m_archiveQuestionQIDs[q.id];
    if ( qids.empty() ) {
        return;
    }
    std::map<std::uint32_t, std::uint32_t> const counts = m_queryMessage->GetCopyOfReportCountCache( kSession );
    unsigned const percent = m_settings.GetNumericValue( "archive_percent_when_complete", 99 );
    for ( std::uint32_t const n : qids ) {
        KORVEL_LOG( 90, "ArchiveResults: qid=" << n << std::endl );
        bool forced = false;
        auto const recorded = m_issueEstimatedTotals.find( n );
        if ( recorded == m_issueEstimatedTotals.end() || m_estimatedTotal < recorded->second ) {
            m_issueEstimatedTotals[n] = m_estimatedTotal;
            forced = true;
        }
        if ( q.expired_flag ) {
            forced = true;
        }
        std::uint32_t const r = m_queryMessage->GetReportCount( n );
        KORVEL_LOG( 90, "ArchiveResults: reportcount=" << r << std::endl );
        auto const seen = counts.find( n );
        bool const unchanged = r == ( seen == counts.end() ? 0u : seen->second );
        if ( forced || !unchanged ) {
            ResultCache const cache = m_queryMessage->GetCopyOfResultCache( n );
            if ( IsResultComplete( *m_queryMessage, n, percent, m_issueEstimatedTotals[n] ) ) {
                KORVEL_LOG( 90, "ArchiveResults: result complete." << std::endl );
                if ( WriteQuestion( q, n, cache, connection, now ) ) {
                    AfterArchived( q, n, now );
                    continue;
                }
                // A refused question is looked at again at the next check, while it lives.
                DropIfReplaced( q, n, *qids.rbegin(), now );
                continue;
            }
        }
        m_queryMessage->UpdateReportCountCache( kSession, n, r );
        DropIfReplaced( q, n, *qids.rbegin(), now );
    }
}

void QuestionResultsArchiver::DropIfReplaced( ArchiveQuestion const& q,
                                              std::uint32_t qid,
                                              std::uint32_t newest,
                                              AbsoluteTime now ) {
    // This look was its last: no report comes after its lifetime, and a newer question of the
    // archive question is there to be archived instead.
    if ( qid != newest && HasRunOut( q, qid, now ) ) {
        KORVEL_LOG( 90, "ArchiveResults: drop run-out qid=" << qid << std::endl );
        Detach( q.id, qid );
    }
}

bool QuestionResultsArchiver::WriteQuestion( ArchiveQuestion const& q,
                                             std::uint32_t qid,
                                             ResultCache const& cache,
                                             SAConnection& connection,
                                             AbsoluteTime now ) {
    // The texts go to the batch only once the question's rows are committed, one lookup per
    // distinct answer.
    std::map<EventID, unsigned> texts;
    try {
        SQLTransaction transaction( connection );
        WriteQuestionRows( q, qid, cache, connection, now, texts );
        transaction.Commit();
    } catch ( SAException const& error ) {
        if ( !IsRowRefused( error ) ) {
            throw;
        }
        ++m_rowsRefused;
        KORVEL_LOG( 10, "ArchiveResults: qid=" << qid << " refused by the archive database: "
                                               << SQLErrorMessage( error ) << std::endl );
        return false;
    }
    for ( auto const& [event, computerID] : texts ) {
        AddStringToBatch( event, computerID );
    }
    m_stringBatchCount.store( m_stringBatch.size() );
    return true;
}

void QuestionResultsArchiver::WriteQuestionRows( ArchiveQuestion const& q,
                                                 std::uint32_t qid,
                                                 ResultCache const& cache,
                                                 SAConnection& connection,
                                                 AbsoluteTime now,
                                                 std::map<EventID, unsigned>& texts ) {
    bool const actionStatus = IsActionStatusQuestion( q, cache );
    std::vector<std::uint32_t> const columns =
        actionStatus ? std::vector<std::uint32_t>{ ACTION_STATUS_WHAT_HASH } : std::vector<std::uint32_t>{};

    ResultCacheInfo::Options options;
    options.excludeErrorRows = !q.include_errors_flag;
    options.excludeNoResultRows = !q.include_no_results_flag;
    options.allQuestionIDs = ( q.id & ActionKeyBit ) != 0;
    options.statusColumnOnly = actionStatus;
    std::set<std::uint32_t> ids;
    DistinctResultRows rows;
    ResultCacheInfo const info =
        MakeResultCacheInfo( *m_stringHashes, qid, 0, options, cache, ResultCache(), now, {}, ids, rows );

    std::uint32_t secondsSinceIssued = 0;
    auto const issued = m_issueTimes.find( qid );
    if ( issued != m_issueTimes.end() && now.Seconds() > issued->second.Seconds() ) {
        secondsSinceIssued = static_cast<std::uint32_t>( ( now - issued->second ).Seconds() );
    }
    auto const mrGroup = m_issueMRGroupIDs.find( qid );

    SACommand insert( &connection, InsertQuestionCall().Get( connection ) );
    BindSigned( insert, "question_id", qid );
    BindSigned( insert, "saved_question_id", q.saved_question_id );
    BindSigned( insert, "group_id", q.group_id );
    BindSigned( insert, "user_id", q.user_id );
    BindUnsigned( insert, "report_count", cache.reportCount );
    BindUnsigned( insert, "tested", cache.tested );
    BindUnsigned( insert, "passed", cache.passed );
    BindUnsigned( insert, "mr_tested", cache.mr_tested );
    BindUnsigned( insert, "mr_passed", cache.mr_passed );
    BindUnsigned( insert, "seconds_since_issued", secondsSinceIssued );
    BindUnsigned( insert, "seconds_until_expires",
                  secondsSinceIssued < q.expire_seconds ? q.expire_seconds - secondsSinceIssued : 0 );
    BindUnsigned( insert, "row_count", info.row_count );
    BindUnsigned( insert, "row_count_machines", info.row_count_machines );
    insert.Param( "row_count_flag" ).setAsShort() = actionStatus ? 0 : 1;
    BindUnsigned( insert, "issue_seconds", q.reissue_interval );
    BindSigned( insert, "mr_group_id", mrGroup == m_issueMRGroupIDs.end() ? 0u : mrGroup->second );
    insert.Execute();
    KORVEL_ASSERT( insert.FetchNext() );
    std::uint32_t const aqid = static_cast<std::uint32_t>( insert.Field( "aqid" ).asULong() );
    insert.Close();

    if ( columns.empty() ) {
        return;
    }
    std::uint32_t const columnCount = static_cast<std::uint32_t>( columns.size() );
    ColumnWriter columnWriter( connection, aqid );
    for ( std::uint32_t c = 0; c < columnCount; ++c ) {
        std::uint32_t const w = columns[c];
        SensorNameData const sensor = SensorOfWhatHash( *m_stringHashes, w );
        std::string const& name =
            !sensor.display_name.empty() ? sensor.display_name : !sensor.query.empty() ? sensor.query : sensor.name;
        columnWriter.Write( c, w, name, ResultType( sensor.value_type, sensor.ignore_case_flag ) );
        if ( !sensor.subcolumns.empty() ) {
            std::uint32_t const base = ( c + 1 ) * 65536;
            columnWriter.Write( base, w, sensor.delimiter, 0 );
            for ( SubColumnData const& sub : sensor.subcolumns ) {
                columnWriter.Write( base + sub.index + 1, w, sub.name,
                                    ResultType( sub.value_type, sub.ignore_case_flag ) );
            }
        }
    }
    columnWriter.Write( columnCount, 0, "Count", 6 );

    ResultWriter resultWriter( connection, aqid );
    for ( auto const& [result, computers] : rows ) {
        std::uint32_t const rowID = result.computerID;
        std::size_t nextPlural = 0;
        std::size_t nextSingular = 0;
        for ( std::uint32_t c = 0; c < columnCount; ++c ) {
            std::uint32_t const w = columns[c];
            if ( IsPluralColumn( result, c ) ) {
                if ( nextPlural < result.pluralResults.size() ) {
                    for ( std::uint32_t const v : result.pluralResults[nextPlural] ) {
                        resultWriter.Write( rowID, c, v );
                        texts[EventID{ w, v }] = rowID;
                    }
                    ++nextPlural;
                }
            } else {
                std::uint32_t const v =
                    nextSingular < result.singularResults.size() ? result.singularResults[nextSingular] : 0;
                ++nextSingular;
                resultWriter.Write( rowID, c, v );
                texts[EventID{ w, v }] = rowID;
            }
        }
        resultWriter.Write( rowID, columnCount, static_cast<std::uint32_t>( computers.size() ) );
    }
}

void QuestionResultsArchiver::AfterArchived( ArchiveQuestion& q, std::uint32_t qid, AbsoluteTime now ) {
    if ( q.expired_flag ) {
        q.last_archive_time = now + TimeDifference( kExpiredActionPause );
    }
    KORVEL_LOG( 90, "ArchiveResults: clear refs to qid=" << qid << std::endl );
    std::set<std::uint32_t>& waiting = m_qidArchiveQuestions[qid];
    for ( std::uint32_t const a : waiting ) {
        m_archiveQuestionQIDs[a].erase( qid );
    }
    waiting.clear();
    std::uint32_t& recent = m_mostRecentQIDs[TripleOf( q )];
    if ( recent != qid ) {
        KORVEL_LOG( 90, "ArchiveResults: erase qid=" << qid << std::endl );
        Forget( qid );
    }
}

void QuestionResultsArchiver::AddStringToBatch( EventID event, unsigned computerID ) {
    std::string text;
    try {
        text = m_stringHashes->GetStringByWhatHow( event, computerID );
    } catch ( HashNotFound const& ) {
        return;
    }
    auto const found = m_stringBatch.find( event );
    if ( found != m_stringBatch.end() ) {
        found->second = std::move( text );
        return;
    }
    if ( m_stringBatch.size() >= m_maxStringBatch ) {
        ++m_stringsDropped;
        return;
    }
    m_stringBatch.emplace( event, std::move( text ) );
}

void QuestionResultsArchiver::WriteStringBatch( SAConnection& connection ) {
    SACommand call( &connection, WriteStringCall().Get( connection ) );
    // Each written entry leaves the batch at once, so that a failure keeps exactly the unwritten
    // ones for the next write.
    for ( auto it = m_stringBatch.begin(); it != m_stringBatch.end(); ) {
        KorvelDatabaseQuery::BindLongTextColumn( connection, call.Param( "value" ), it->second );
        BindSigned( call, "hash", it->first.valueHash );
        BindSigned( call, "what_hash", it->first.whatHash );
        call.Param( "error_flag" ).setAsShort() = IsErrorText( it->second ) ? 1 : 0;
        try {
            call.Execute();
        } catch ( SAException const& error ) {
            if ( !IsRowRefused( error ) ) {
                m_stringBatchCount.store( m_stringBatch.size() );
                throw;
            }
            ++m_rowsRefused;
            KORVEL_LOG( 10, "WriteStringBatch: text of " << it->first << " refused by the archive database: "
                                                         << SQLErrorMessage( error ) << std::endl );
        }
        it = m_stringBatch.erase( it );
    }
    m_stringBatchCount.store( 0 );
}

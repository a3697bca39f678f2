// QuestionResultsArchiver.cpp - the archive job: settings, the archive query, schedules, reissue
// and adoption of saved questions, and the bookkeeping of issued questions.

#include "Server/Archive/QuestionResultsArchiver.h"

#include <algorithm>
#include <cmath>
#include <ostream>
#include <vector>

#include "Foundation/Exceptions.h"
#include "Foundation/LogStream.h"
#include "Foundation/ServerDiagnosticData.h"
#include "Runtime/Clock.h"
#include "Runtime/StopInterface.h"
#include "SOAP/Commands/EstimatedTotal.h"
#include "SQLAccess/SACommand.h"
#include "SQLAccess/SAConnection.h"
#include "SQLAccess/SAException.h"
#include "Server/Database/ControlMessagePusher.h"
#include "Server/Database/KorvelDatabaseQuery.h"
#include "Server/Database/SQLQueryRetry.h"
#include "Server/Results/SQLQueryMessage.h"

namespace {

constexpr unsigned kConnectAttempts = 4294967295u;
constexpr double kSettingsReloadSeconds = 60;

// The due test of t on the grid of the interval that starts at base: never for an interval of 0.
bool IsDue( AbsoluteTime base, double interval, AbsoluteTime t ) {
    if ( !( interval > 0 ) ) {
        return false;
    }
    double const periods = std::max( 1.0, std::floor( ( t - base ).Seconds() / interval ) );
    return t.Seconds() >= base.Seconds() + interval * periods;
}

// The last point of the grid (start + k * interval) at or before now.
AbsoluteTime LastGridPoint( AbsoluteTime start, double interval, AbsoluteTime now ) {
    if ( !( interval > 0 ) ) {
        return start;
    }
    return AbsoluteTime( start.Seconds() + interval * std::floor( ( now - start ).Seconds() / interval ) );
}

// The archive query: archives of live saved questions, and running actions with a history
// saved question.
KorvelDatabaseQuery const& ArchiveQuestionsQuery() {
    static KorvelDatabaseQuery const query = KorvelDatabaseQuery()
        .SQLServer(
            "SELECT a.id, 0 AS action_flag, 0 AS verify_sq_id, a.saved_question_id, a.user_id, "
            "isnull( u.effective_group_id, 0 ) AS mr_group_id, 0 AS action_seconds_left, a.group_id, "
            "a.keep_seconds, a.issue_seconds, a.expire_seconds, a.row_count_flag, a.include_errors_flag "
            "FROM archives a JOIN saved_questions sq ON a.saved_question_id = sq.id AND sq.deleted_flag = 0 "
            "LEFT JOIN users u ON u.id = a.user_id "
            "WHERE a.disabled_flag = 0 "
            "UNION "
            "SELECT ac.id, 1 AS action_flag, isnull( ac.verify_sq_id, 0 ), ac.history_sq_id, 0, 0, "
            "( ac.expire_seconds + isnull( p.verify_expire_seconds, 0 ) ) "
            "- datediff( second, ac.start_time, getutcdate() ), 0, 0, 0, "
            "isnull( ( SELECT s.expire_seconds FROM saved_questions s WHERE s.id = ac.history_sq_id ), 0 ), "
            "0, 0 "
            "FROM actions ac LEFT JOIN packages p ON p.id = ac.content_id "
            "WHERE ac.history_sq_id <> 0 AND ac.content_id_type = 0 "
            "AND datediff( second, ac.start_time, getutcdate() ) "
            "< ac.expire_seconds + isnull( p.verify_expire_seconds, 0 )" )
        .Postgres(
            "( SELECT a.id, 0 AS action_flag, 0 AS verify_sq_id, a.saved_question_id, a.user_id, "
            "coalesce( u.effective_group_id, 0 ) AS mr_group_id, 0 AS action_seconds_left, a.group_id, "
            "a.keep_seconds, a.issue_seconds, a.expire_seconds, a.row_count_flag, a.include_errors_flag "
            "FROM archives a JOIN saved_questions sq ON a.saved_question_id = sq.id AND sq.deleted_flag = 0 "
            "LEFT JOIN users u ON u.id = a.user_id "
            "WHERE a.disabled_flag = 0 ) "
            "UNION "
            "( SELECT ac.id, 1 AS action_flag, coalesce( ac.verify_sq_id, 0 ), ac.history_sq_id, 0, 0, "
            "( ac.expire_seconds + coalesce( p.verify_expire_seconds, 0 ) ) "
            "- datediff( 'second', ac.start_time, getutcdate() ), 0, 0, 0, "
            "coalesce( ( SELECT s.expire_seconds FROM saved_questions s WHERE s.id = ac.history_sq_id ), 0 ), "
            "0, 0 "
            "FROM actions ac LEFT JOIN packages p ON p.id = ac.content_id "
            "WHERE ac.history_sq_id <> 0 AND ac.content_id_type = 0 "
            "AND datediff( 'second', ac.start_time, getutcdate() ) "
            "< ac.expire_seconds + coalesce( p.verify_expire_seconds, 0 ) )" );
    return query;
}

KorvelDatabaseQuery const& ReissueQuery() {
    static KorvelDatabaseQuery const query =
        KorvelDatabaseQuery().Procedure( "reissue_saved_question", ":saved_question_id, :user_id, :group_id" );
    return query;
}

KorvelDatabaseQuery const& DeletedUsersQuery() {
    static KorvelDatabaseQuery const query =
        KorvelDatabaseQuery().All( "select id from users where deleted_flag = 1", 0 );
    return query;
}

std::uint32_t UnsignedField( SACommand& command, char const* name ) {
    return static_cast<std::uint32_t>( command.Field( name ).asULong() );
}

}  // namespace

QuestionResultsArchiver::QuestionResultsArchiver( Clock& clock,
                                                  ThreadModel& threadModel,
                                                  StopInterface& stop,
                                                  SQLConnectConfig const& config,
                                                  SQLConnectionStrings const& primary,
                                                  SQLConnectionStrings const& archive,
                                                  ControlMessagePusher& pusher,
                                                  SQLQueryMessage& queryMessage,
                                                  SQLStringHashes& stringHashes,
                                                  std::uint32_t seed )
    : m_clock( clock ),
      m_connector( clock, threadModel, primary, stop, config, kConnectAttempts ),
      m_archiveConnector( clock, threadModel, archive, stop, config, kConnectAttempts ),
      m_messagePusher( &pusher ),
      m_queryMessage( &queryMessage ),
      m_stringHashes( &stringHashes ),
      m_lastSettingsLoad( Zero_of_time_t() ),
      m_lastStringBatchWrite( Zero_of_time_t() ),
      m_estimatedTotalTime( Zero_of_time_t() ) {
    m_random.Reset( seed );
}

QuestionResultsArchiver::~QuestionResultsArchiver() = default;

template <typename Step>
void QuestionResultsArchiver::Guarded( SQLConnector& connector, Step const& step ) {
    SQLQueryRetry::Execute<void>( connector, [&step]( SAConnection& connection ) { step( connection ); } );
}

void QuestionResultsArchiver::LoadSettings( AbsoluteTime now ) {
    if ( !( ( now - m_lastSettingsLoad ).Seconds() > kSettingsReloadSeconds ) ) {
        return;
    }
    KORVEL_LOG( 90, "ArchiveNow: LoadServerSettings" << std::endl );
    m_lastSettingsLoad = now;
    m_messagePusher->CopyServerSettings( m_settings );
    m_stringBatchInterval = m_settings.GetNumericValue( "archive_string_write_interval", 100 );
    m_stringBatchSize = m_settings.GetNumericValue( "archive_string_write_batch_size", 1000 );
    m_randomStartInterval = m_settings.GetNumericValue( "archive_random_start_time_interval", 3600 );
}

void QuestionResultsArchiver::ArchiveNow( StopInterface& stop ) {
    if ( stop.IsStopped() ) {
        return;
    }
    try {
        AbsoluteTime now = m_clock.Now();
        LoadSettings( now );

        KORVEL_LOG( 90, "ArchiveNow: GetArchiveQuestions." << std::endl );
        Guarded( m_connector, [this]( SAConnection& connection ) { GetArchiveQuestions( connection ); } );

        if ( stop.IsStopped() ) {
            return;
        }
        std::set<std::uint32_t> const deletedUsers = GetDeletedUserIDs( m_connector );

        for ( auto& [id, q] : m_archiveQuestions ) {
            if ( stop.IsStopped() ) {
                return;
            }
            if ( deletedUsers.count( q.user_id ) != 0 ) {
                KORVEL_LOG( 80, "ArchiveNow: AQID=" << id << " not reissued due to deleted user: "
                                                    << q.user_id << std::endl );
                continue;
            }
            KORVEL_LOG( 90, "ArchiveNow: AQID=" << id << std::endl );
            Adopt( q );
            if ( IsTimeToReissue( q, now ) ) {
                KORVEL_LOG( 90, "Time to reissue AQID=" << id << std::endl );
                q.last_reissue_time = now;
                std::uint32_t issued = 0;
                ArchiveQuestion const& reissued = q;
                Guarded( m_connector, [this, &issued, &reissued, now]( SAConnection& connection ) {
                    issued = ReissueSavedQuestion( reissued, connection, now );
                } );
                if ( issued != 0 ) {
                    Register( q, issued );
                }
                now = m_clock.Now();
            }
        }

        for ( auto& [id, q] : m_archiveQuestions ) {
            if ( stop.IsStopped() ) {
                return;
            }
            if ( deletedUsers.count( q.user_id ) != 0 ) {
                KORVEL_LOG( 80, "ArchiveNow(2): AQID=" << id << " not archived due to deleted user: "
                                                       << q.user_id << std::endl );
                continue;
            }
            KORVEL_LOG( 90, "ArchiveNow(2): AQID=" << id << std::endl );
            if ( IsTimeToArchive( q, now ) ) {
                KORVEL_LOG( 90, "Time To Archive AQID=" << id << std::endl );
                q.last_archive_time = now;
                ArchiveQuestion& archived = q;
                Guarded( m_archiveConnector, [this, &archived]( SAConnection& connection ) {
                    ArchiveResults( archived, connection, m_clock.Now() );
                } );
                now = m_clock.Now();
            }
        }

        if ( stop.IsStopped() ) {
            return;
        }
        now = m_clock.Now();
        if ( IsTimeToWriteBatch( now ) ) {
            m_lastStringBatchWrite = now;
            Guarded( m_archiveConnector, [this]( SAConnection& connection ) { WriteStringBatch( connection ); } );
        }
        KORVEL_LOG( 90, "ArchiveNow: done." << std::endl );
    } catch ( ... ) {
        KORVEL_LOG( 90, "ArchiveNow: Caught exception. " << WhatOfCaughtException() << std::endl );
        throw;
    }
}

void QuestionResultsArchiver::GetArchiveQuestions( SAConnection& connection ) {
    AbsoluteTime const now = m_clock.Now();
    std::map<std::uint32_t, ArchiveQuestion> fresh;
    SACommand command( &connection, ArchiveQuestionsQuery().Get( connection ) );
    command.Execute();
    while ( command.FetchNext() ) {
        bool const action = command.Field( "action_flag" ).asLong() != 0;
        std::uint32_t const key = UnsignedField( command, "id" ) | ( action ? ActionKeyBit : 0u );
        ArchiveQuestion& q = fresh[key];
        q.id = key;
        q.saved_question_id = UnsignedField( command, "saved_question_id" );
        q.user_id = UnsignedField( command, "user_id" );
        q.mr_group_id = UnsignedField( command, "mr_group_id" );
        q.group_id = UnsignedField( command, "group_id" );
        q.expired_flag = command.Field( "action_seconds_left" ).asLong() < 0;
        q.expire_seconds = UnsignedField( command, "expire_seconds" );
        q.include_errors_flag = command.Field( "include_errors_flag" ).asLong() != 0;
        q.include_no_results_flag = q.include_errors_flag;
        if ( action ) {
            q.archive_interval = q.expire_seconds;
            q.reissue_interval = q.expire_seconds;
        } else {
            q.archive_interval = m_settings.GetNumericValue( "archive_check_completeness_seconds", 30 );
            q.reissue_interval =
                std::max( UnsignedField( command, "keep_seconds" ), UnsignedField( command, "issue_seconds" ) );
        }
        auto const known = m_archiveQuestions.find( key );
        if ( known != m_archiveQuestions.end() ) {
            q.last_archive_time = known->second.last_archive_time;
            q.last_reissue_time = known->second.last_reissue_time;
        } else if ( action ) {
            q.last_archive_time = Zero_of_time_t();
            q.last_reissue_time = Zero_of_time_t();
        } else {
            AbsoluteTime const start = Zero_of_time_t() + TimeDifference( m_random( m_randomStartInterval ) );
            q.last_archive_time = LastGridPoint( start, q.archive_interval, now );
            q.last_reissue_time = LastGridPoint( start, q.reissue_interval, now );
        }
    }
    DropVanished( fresh );
    m_archiveQuestions.swap( fresh );
    m_archiveQuestionCount.store( m_archiveQuestions.size() );
}

std::uint32_t QuestionResultsArchiver::ReissueSavedQuestion( ArchiveQuestion const& q,
                                                            SAConnection& connection,
                                                            AbsoluteTime now ) {
    SACommand command( &connection, ReissueQuery().Get( connection ) );
    command.Param( "saved_question_id" ).setAsLong() = static_cast<std::int32_t>( q.saved_question_id );
    command.Param( "user_id" ).setAsLong() = static_cast<std::int32_t>( q.user_id );
    command.Param( "group_id" ).setAsLong() = static_cast<std::int32_t>( q.group_id );
    command.Execute();
    if ( !command.FetchNext() ) {
        return 0;
    }
    if ( UnsignedField( command, "mr_group_id" ) != q.mr_group_id ) {
        return 0;
    }
    std::uint32_t const qid = UnsignedField( command, "qid" );
    if ( qid == 0 ) {
        return 0;
    }
    m_estimatedTotal = UnsignedField( command, "estimated_total" );
    m_estimatedTotalTime = now;
    m_issueEstimatedTotals[qid] = m_estimatedTotal;
    m_issueMRGroupIDs[qid] = q.mr_group_id;
    m_issueTimes[qid] = now;
    m_issuedQuestionCount.store( m_issueTimes.size() );
    return qid;
}

bool QuestionResultsArchiver::IsTimeToArchive( ArchiveQuestion const& q, AbsoluteTime t ) const {
    return IsDue( q.last_archive_time, q.archive_interval, t );
}

bool QuestionResultsArchiver::IsTimeToReissue( ArchiveQuestion const& q, AbsoluteTime t ) const {
    return !q.expired_flag && IsDue( q.last_reissue_time, q.reissue_interval, t );
}

bool QuestionResultsArchiver::IsTimeToWriteBatch( AbsoluteTime t ) const {
    if ( m_stringBatchSize < m_stringBatch.size() ) {
        return true;
    }
    return ( t - m_lastStringBatchWrite ).Seconds() > m_stringBatchInterval;
}

void QuestionResultsArchiver::Adopt( ArchiveQuestion& q ) {
    auto const recent = m_mostRecentQIDs.find( TripleOf( q ) );
    if ( recent == m_mostRecentQIDs.end() ) {
        return;
    }
    std::uint32_t const m = recent->second;
    KORVEL_LOG( 90, "MostRecent QID=" << m << std::endl );
    auto const issued = m_issueTimes.find( m );
    if ( issued == m_issueTimes.end() ) {
        return;
    }
    AbsoluteTime const s = issued->second;
    if ( IsTimeToReissue( q, s ) ) {
        KORVEL_LOG( 90, "Using MostRecent QID=" << m << std::endl );
        q.last_reissue_time = s;
        m_archiveQuestionQIDs[q.id].insert( m );
        m_qidArchiveQuestions[m].insert( q.id );
    }
}

void QuestionResultsArchiver::Register( ArchiveQuestion const& q, std::uint32_t qid ) {
    KORVEL_LOG( 90, "Archive: Issued QID=" << qid << std::endl );
    m_archiveQuestionQIDs[q.id].insert( qid );
    m_qidArchiveQuestions[qid].insert( q.id );
    std::uint32_t& recent = m_mostRecentQIDs[TripleOf( q )];
    std::uint32_t const old = recent;
    recent = qid;
    if ( old != 0 && old != qid && !IsWaitedFor( old ) ) {
        KORVEL_LOG( 90, "Archive: Erase QID=" << old << std::endl );
        Forget( old );
    }
}

bool QuestionResultsArchiver::HasRunOut( ArchiveQuestion const& q, std::uint32_t qid, AbsoluteTime now ) const {
    auto const issued = m_issueTimes.find( qid );
    return q.expire_seconds != 0 && issued != m_issueTimes.end() &&
           now.Seconds() >= issued->second.Seconds() + q.expire_seconds;
}

void QuestionResultsArchiver::Forget( std::uint32_t qid ) {
    m_issueEstimatedTotals.erase( qid );
    m_issueTimes.erase( qid );
    m_issueMRGroupIDs.erase( qid );
    m_qidArchiveQuestions.erase( qid );
    m_issuedQuestionCount.store( m_issueTimes.size() );
}

bool QuestionResultsArchiver::IsMostRecent( std::uint32_t qid ) const {
    return std::any_of( m_mostRecentQIDs.begin(), m_mostRecentQIDs.end(),
                        [qid]( auto const& entry ) { return entry.second == qid; } );
}

bool QuestionResultsArchiver::IsWaitedFor( std::uint32_t qid ) const {
    auto const waiting = m_qidArchiveQuestions.find( qid );
    return waiting != m_qidArchiveQuestions.end() && !waiting->second.empty();
}

void QuestionResultsArchiver::Detach( std::uint32_t archiveQuestionID, std::uint32_t qid ) {
    auto const attached = m_archiveQuestionQIDs.find( archiveQuestionID );
    if ( attached != m_archiveQuestionQIDs.end() ) {
        attached->second.erase( qid );
    }
    auto const waiting = m_qidArchiveQuestions.find( qid );
    if ( waiting != m_qidArchiveQuestions.end() ) {
        waiting->second.erase( archiveQuestionID );
    }
    if ( !IsWaitedFor( qid ) && !IsMostRecent( qid ) ) {
        Forget( qid );
    }
}

void QuestionResultsArchiver::DropVanished( std::map<std::uint32_t, ArchiveQuestion> const& fresh ) {
    std::set<std::uint32_t> affected;
    for ( auto it = m_archiveQuestionQIDs.begin(); it != m_archiveQuestionQIDs.end(); ) {
        if ( fresh.count( it->first ) != 0 ) {
            ++it;
            continue;
        }
        for ( std::uint32_t const qid : it->second ) {
            auto const waiting = m_qidArchiveQuestions.find( qid );
            if ( waiting != m_qidArchiveQuestions.end() ) {
                waiting->second.erase( it->first );
            }
            affected.insert( qid );
        }
        it = m_archiveQuestionQIDs.erase( it );
    }
    std::set<QuestionTriple> live;
    for ( auto const& entry : fresh ) {
        live.insert( TripleOf( entry.second ) );
    }
    for ( auto it = m_mostRecentQIDs.begin(); it != m_mostRecentQIDs.end(); ) {
        if ( live.count( it->first ) != 0 ) {
            ++it;
            continue;
        }
        affected.insert( it->second );
        it = m_mostRecentQIDs.erase( it );
    }
    for ( std::uint32_t const qid : affected ) {
        if ( !IsWaitedFor( qid ) && !IsMostRecent( qid ) ) {
            KORVEL_LOG( 90, "Archive: Erase QID=" << qid << std::endl );
            Forget( qid );
        }
    }
}

std::set<std::uint32_t> QuestionResultsArchiver::GetKnownQIDsForTesting() const {
    std::set<std::uint32_t> known;
    for ( auto const& entry : m_issueTimes ) {
        known.insert( entry.first );
    }
    return known;
}

void QuestionResultsArchiver::AttachQuestionForTesting( ArchiveQuestion const& q,
                                                        std::uint32_t qid,
                                                        AbsoluteTime issued,
                                                        std::uint32_t estimatedTotal ) {
    m_issueEstimatedTotals[qid] = estimatedTotal;
    m_issueMRGroupIDs[qid] = q.mr_group_id;
    m_issueTimes[qid] = issued;
    m_archiveQuestionQIDs[q.id].insert( qid );
    m_qidArchiveQuestions[qid].insert( q.id );
}

void QuestionResultsArchiver::GetDiagnostics( ServerDiagnosticData& data ) {
    data.AddKeyValue( "Archive Questions", static_cast<unsigned long>( m_archiveQuestionCount.load() ) );
    data.AddKeyValue( "Archive Issued Questions", static_cast<unsigned long>( m_issuedQuestionCount.load() ) );
    data.AddKeyValue( "Archive String Batch", static_cast<unsigned long>( m_stringBatchCount.load() ) );
    data.AddKeyValue( "Archive Strings Dropped", static_cast<unsigned long>( m_stringsDropped.load() ) );
    data.AddKeyValue( "Archive Rows Refused", static_cast<unsigned long>( m_rowsRefused.load() ) );
}

std::set<std::uint32_t> GetDeletedUserIDs( SQLConnector& connector ) {
    std::set<std::uint32_t> ids;
    SQLQueryRetry::Execute<void>( connector, [&ids]( SAConnection& connection ) {
        ids.clear();
        SACommand command( &connection, DeletedUsersQuery().Get( connection ) );
        command.Execute();
        while ( command.FetchNext() ) {
            ids.insert( UnsignedField( command, "id" ) );
        }
    } );
    return ids;
}

bool IsResultComplete( SQLQueryMessage& queryMessage,
                       std::uint32_t qid,
                       unsigned percent,
                       std::uint32_t estimatedTotal ) {
    return queryMessage.GetMRTestedCount( qid ) * 100.0 / ( estimatedTotal + 0.0001 ) > percent;
}

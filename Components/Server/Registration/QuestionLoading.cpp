// QuestionLoading.cpp - the question loader: active questions built into kept query messages.

#include <algorithm>
#include <cmath>
#include <utility>

#include "Cryptosystem/Authentication.h"
#include "Foundation/GetObjectFromString.h"
#include "Foundation/LogStream.h"
#include "Foundation/NumericConversion.h"
#include "Logging/StatusRecorder.h"
#include "Runtime/Mutex.h"
#include "Runtime/ReadWriteLock.h"
#include "Runtime/StopInterface.h"
#include "SQLAccess/SACommand.h"
#include "Server/Database/DatabaseConnectionPool.h"
#include "Server/Database/KorvelDatabaseQuery.h"
#include "Server/Database/SQLCommand.h"
#include "Server/Database/SQLControlMessagePusher.h"
#include "Server/Registration/ActiveGroupTree.h"
#include "Server/Registration/SQLNetConfig.h"
#include "Server/Results/SQLQueryMessage.h"
#include "Server/SensorStats/ServerSensorStats.h"
#include "Server/Settings/SettingsCache.h"

namespace {

// What the settings of one load hand to the message builder, bounds applied.
struct QuestionSettings {
    unsigned loadInterval = 1;
    unsigned ttl = 1000;
    unsigned hopsPerReport = 100;
    unsigned minHopsPerReport = 10;
    unsigned maxUniqueValues = 1000;
    unsigned sizeLimit = 32000;
    TimeDifference checkDiffs{ 10 };
    TimeDifference suppressStale{ 10 };
    TimeDifference minReport{ 5 };
    bool firstHopReport = false;
    bool includeExpired = false;
    unsigned signAll = 1;
    unsigned signParam = 1;
};

// Below 1 second, and NaN, is 1 second.
TimeDifference AtLeastOneSecond( TimeDifference value ) {
    return value.Seconds() >= 1 ? value : TimeDifference( 1 );
}

QuestionSettings ReadQuestionSettings() {
    SettingsCache& settings = GetGlobalSettingsCache();
    settings.Refresh();
    auto const seconds = [&settings]( char const* name, unsigned otherwise ) {
        return AtLeastOneSecond(
            settings.GetTimeDifferenceSettingValue( name, otherwise, TimeDifference( 1 ) ) );
    };
    QuestionSettings s;
    s.loadInterval = settings.GetUInt32SettingValue( "load_questions_interval", 1 );
    s.ttl = settings.GetUInt32SettingValue( "question_initial_ttl", 1000 );
    s.hopsPerReport = settings.GetUInt32SettingValue( "question_hops_per_report", 100 );
    s.minHopsPerReport = settings.GetUInt32SettingValue( "question_min_hops_per_report", 10 );
    s.maxUniqueValues = settings.GetUInt32SettingValue( "question_max_unique_values", 1000 );
    s.sizeLimit = settings.GetUInt32SettingValue( "question_size_limit", 32000 );
    s.checkDiffs = seconds( "question_check_diffs_seconds", 10 );
    s.suppressStale = seconds( "question_suppress_stale_seconds", 10 );
    s.minReport = seconds( "question_min_report_seconds", 5 );
    // A NaN is not 0, so it sets either flag.
    s.firstHopReport = !( settings.GetNumericSettingValue( "first_hop_report_flag", 0 ) == 0 );
    s.includeExpired =
        !( settings.GetNumericSettingValue( "include_expired_questions_flag", 0 ) == 0 );
    // Agents by default answer only signed questions, so the server signs every question unless
    // told otherwise.
    s.signAll = settings.GetUInt32SettingValue( "sign_all_questions_flag", 1 );
    s.signParam = settings.GetUInt32SettingValue( "sign_param_questions_flag", 1 );
    return s;
}

void ApplyQuestionBounds( QuestionSettings& s, unsigned estimatedNodeCount ) {
    if ( s.ttl > estimatedNodeCount ) {
        s.ttl = estimatedNodeCount + 1;
    }
    s.ttl = s.ttl == 1 ? 2 : s.ttl & ~1u;
    s.ttl = std::max( s.ttl, 2u );
    s.hopsPerReport = std::max( s.hopsPerReport, 1u );
    s.minHopsPerReport = std::max( s.minHopsPerReport, 1u );
    s.hopsPerReport = std::max( std::min( s.ttl, s.hopsPerReport ), s.minHopsPerReport );
    s.maxUniqueValues = std::min( std::max( s.maxUniqueValues, 1u ), s.sizeLimit / 16 );
}

// The statements of a load; `:lowest_id` is the lowest active question id when expired questions
// are included (the access layer names its parameters, so it stands where a positional one
// would).
std::string const kSavedQuestionColumn =
    "isnull( ( select saved_question_id from saved_questions_questions where question_id = id "
    "and isnull( negative_confirmation_flag, 0 ) = 0 ), 0 ) as sqid";

std::string const kSpecColumns =
    "greater_flag, equal_flag, ignore_case_flag, substring_flag, all_values_flag, all_times_flag, "
    "utf8_flag, delimiter, delimiter_index, result_type, aggregation, substring_start, "
    "substring_length, start_time, end_time";

KorvelDatabaseQuery QuestionsQuery( bool includeExpired ) {
    std::string const head = "select id, " + kSavedQuestionColumn +
                             ", expiration, boolean_bits, not_bits, mr_group_id, group_id, and_flag, "
                             "not_flag, skip_lock_flag from questions where ";
    return KorvelDatabaseQuery().All(
        head + ( includeExpired ? "questions.id >= :lowest_id " : "questions.expiration > GETUTCDATE()" ),
        KorvelDatabaseQuery::ReplaceIsNull );
}

KorvelDatabaseQuery SubgroupsQuery( bool includeExpired ) {
    return KorvelDatabaseQuery().All(
        includeExpired
            ? "select question_id, subgroup_id from questions_subgroups where question_id >= :lowest_id "
              "order by question_id"
            : "select question_id, subgroup_id from questions_subgroups order by question_id",
        0 );
}

KorvelDatabaseQuery FilterSpecsQuery( bool includeExpired ) {
    std::string const head =
        "select questions.id as qid, filter_specs.id as fsid, what_hash, how_hash, how_reg_ex, "
        "isnull( max_age_seconds, 0 ) as max_age_seconds, filter_specs.not_flag, " +
        kSpecColumns +
        " from filter_specs, questions, questions_filter_specs where filter_specs.id = "
        "questions_filter_specs.filter_spec_id and questions_filter_specs.question_id = "
        "questions.id and ";
    return KorvelDatabaseQuery().All(
        head + ( includeExpired ? "questions.id >= :lowest_id  order by questions.id, filter_specs.id"
                                : "questions.expiration > GETUTCDATE() order by questions.id, "
                                  "filter_specs.id" ),
        KorvelDatabaseQuery::ReplaceIsNull );
}

KorvelDatabaseQuery SelectSpecsQuery( bool includeExpired ) {
    std::string const head =
        "select questions.id as qid, select_specs.id as ssid, select_specs.filter, what_hash, "
        "isnull( select_specs.max_age_seconds, 0 ) as max_age_seconds, select_specs.not_flag, " +
        kSpecColumns +
        " from select_specs, questions, questions_select_specs where select_specs.id = "
        "questions_select_specs.select_spec_id and questions_select_specs.question_id = "
        "questions.id and ";
    return KorvelDatabaseQuery().All(
        head + ( includeExpired ? "questions.id >= :lowest_id   order by questions.id, ssid"
                                : "questions.expiration > GETUTCDATE() order by questions.id, ssid" ),
        KorvelDatabaseQuery::ReplaceIsNull );
}

KorvelDatabaseQuery LowestActiveQuestionQuery() {
    return KorvelDatabaseQuery()
        .SQLServer(
            "BEGIN\n  exec dbo.update_min_active_question\n  select min(min_id) as min_id from "
            "min_active_question\nEND\n" )
        .Postgres( "SELECT update_min_active_question() as min_id" );
}

KorvelDatabaseQuery SeedsQuery() {
    return KorvelDatabaseQuery().All( "select id, seeding_qids from saved_questions where deleted_flag = 0;",
                                      0 );
}

using GroupColumns::Flag;
using GroupColumns::Number;
using GroupColumns::Octet;

void ReadComparison( SQLCommand& command, SpecComparison& spec ) {
    spec.endTime = command.GetAbsoluteTimeOr( "end_time", AbsoluteTime( 0 ) );
    spec.startTime = command.GetAbsoluteTimeOr( "start_time", AbsoluteTime( 0 ) );
    spec.substringLength = Number( command, "substring_length" );
    spec.substringStart = Number( command, "substring_start" );
    spec.aggregation = Octet( command, "aggregation" );
    spec.resultType = Octet( command, "result_type" );
    spec.delimiterIndex = Octet( command, "delimiter_index" );
    spec.delimiter = Octet( command, "delimiter" );
    spec.utf8Flag = Flag( command, "utf8_flag" );
    spec.allTimesFlag = Flag( command, "all_times_flag" );
    spec.allValuesFlag = Flag( command, "all_values_flag" );
    spec.substringFlag = Flag( command, "substring_flag" );
    spec.ignoreCaseFlag = Flag( command, "ignore_case_flag" );
    spec.equalFlag = Flag( command, "equal_flag" );
    spec.greaterFlag = Flag( command, "greater_flag" );
    spec.notFlagIsNull = command.Field( "not_flag" ).isNull();
    spec.notFlag = Flag( command, "not_flag" );
}

FilterSpec ReadFilterSpec( SQLCommand& command, char const* idColumn ) {
    FilterSpec spec;
    ReadComparison( command, spec );
    spec.maxAge = TimeDifference( Number( command, "max_age_seconds" ) );
    spec.expression = command.GetStringOr( "how_reg_ex", std::string() );
    spec.howHash = Number( command, "how_hash" );
    spec.whatHash = Number( command, "what_hash" );
    spec.id = Number( command, idColumn );
    return spec;
}

SelectSpec ReadSelectSpec( SQLCommand& command ) {
    SelectSpec spec;
    ReadComparison( command, spec );
    spec.maxAge = TimeDifference( Number( command, "max_age_seconds" ) );
    spec.filter = command.GetStringOr( "filter", std::string() );
    spec.whatHash = Number( command, "what_hash" );
    spec.id = Number( command, "ssid" );
    return spec;
}

// The flags a question row and a group row share.
void ReadGroupFlags( SQLCommand& command, FilterGroupData& group ) {
    group.notFlag = Flag( command, "not_flag" );
    group.notBits = Number( command, "not_bits" );
    group.booleanBits = Number( command, "boolean_bits" );
    group.andFlag = command.Field( "and_flag" ).isNull() ? group.booleanBits != 0
                                                         : Flag( command, "and_flag" );
}

// The ids of a seeding_qids text: pieces between commas, a piece that is no number counting 0.
std::set<std::uint32_t> ParseSeeds( std::string const& text ) {
    std::set<std::uint32_t> seeds;
    std::size_t at = 0;
    while ( at < text.size() ) {
        std::size_t const end = std::min( text.find( ',', at ), text.size() );
        if ( end > at ) {
            unsigned id = 0;
            if ( !GetObjectFromString( text.substr( at, end - at ), id ) ) {
                id = 0;
            }
            seeds.insert( id );
        }
        at = end + 1;
    }
    return seeds;
}

// Everything one load reads from the database.
struct QuestionRows {
    std::map<std::uint32_t, QuestionData> questions;
    FilterGroupMap groups;
    std::map<std::uint32_t, std::set<std::uint32_t>> seeds;
    unsigned lowestId = 0;
    unsigned highestId = 0;
};

// The database phase of a load; false when a stop ended it. The bounds of the settings are
// applied once the lowest active question is known, as the load reads it every time.
bool ReadQuestionRows( DatabaseConnectionPool& pool,
                       StopInterface& stop,
                       unsigned estimatedNodeCount,
                       QuestionSettings& settings,
                       QuestionRows& rows ) {
    bool const includeExpired = settings.includeExpired;
    DatabaseConnectionPool::Connection connector = pool.GetConection();
    MutexLock const lock = LockMutex( connector->GetMutex() );
    SAConnection& connection = connector->GetConnection( lock );

    unsigned lowestActive = 0;
    {
        SQLCommand command( connection, LowestActiveQuestionQuery() );
        command.Execute();
        while ( command.FetchNext() ) {
            lowestActive = Number( command, "min_id" );
        }
    }
    ApplyQuestionBounds( settings, estimatedNodeCount );
    // Runs the statement and hands each row to the reader; false when a stop ended it.
    auto const each = [&]( KorvelDatabaseQuery const& query, bool bound, auto const& read ) {
        SQLCommand command( connection, query );
        if ( bound ) {
            command.Param( "lowest_id" ).setAsLong() = long( lowestActive );
        }
        command.Execute();
        while ( command.FetchNext() ) {
            if ( stop.IsStopped() ) {
                return false;
            }
            read( command );
        }
        return true;
    };
    auto const question = [&rows]( SQLCommand& command ) -> QuestionData* {
        auto const found = rows.questions.find( Number( command, "qid" ) );
        return found == rows.questions.end() ? nullptr : &found->second;
    };

    bool const complete =
        each( QuestionsQuery( includeExpired ), includeExpired,
              [&]( SQLCommand& command ) {
                  QuestionData q;
                  q.skipLockFlag = Flag( command, "skip_lock_flag" );
                  ReadGroupFlags( command, q.filterGroup );
                  q.groupID = Number( command, "group_id" );
                  q.mrGroupID = Number( command, "mr_group_id" );
                  q.expiration = command.GetAbsoluteTimeOr( "expiration", AbsoluteTime( 0 ) );
                  q.savedQuestionID = Number( command, "sqid" );
                  q.id = Number( command, "id" );
                  rows.lowestId = rows.questions.empty() ? q.id : std::min( rows.lowestId, q.id );
                  rows.highestId = std::max( rows.highestId, q.id );
                  rows.questions[q.id] = std::move( q );
              } ) &&
        each( SubgroupsQuery( includeExpired ), includeExpired,
              [&]( SQLCommand& command ) {
                  auto const found = rows.questions.find( Number( command, "question_id" ) );
                  if ( found != rows.questions.end() ) {
                      found->second.filterGroup.subgroupIDs.push_back(
                          Number( command, "subgroup_id" ) );
                  }
              } ) &&
        each( FilterSpecsQuery( includeExpired ), includeExpired,
              [&]( SQLCommand& command ) {
                  QuestionData* const q = question( command );
                  FilterSpec spec = ReadFilterSpec( command, "fsid" );
                  if ( q != nullptr && spec.whatHash != 0 ) {
                      q->filterGroup.filterSpecs.push_back( std::move( spec ) );
                  }
              } ) &&
        each( SelectSpecsQuery( includeExpired ), includeExpired,
              [&]( SQLCommand& command ) {
                  if ( QuestionData* const q = question( command ) ) {
                      q->selectSpecs.push_back( ReadSelectSpec( command ) );
                      q->selectWhatHashes.push_back( q->selectSpecs.back().whatHash );
                  }
              } ) &&
        ReadActiveGroupTree( connection, stop, rows.groups ) &&
        each( SeedsQuery(), false, [&]( SQLCommand& command ) {
            std::string const text = command.GetStringOr( "seeding_qids", std::string() );
            if ( !text.empty() ) {
                rows.seeds[Number( command, "id" )] = ParseSeeds( text );
            }
        } );
    return complete;
}

}  // namespace

void SQLNetConfig::DoLoadQuestions( StopInterface& stop ) {
    if ( stop.IsStopped() || m_sensorsLoaded.Get() == 0 ) {
        return;
    }
    m_questionStatus->NewRecord();
    m_questionStatus->AddMessage( "Loading Questions." );
    QuestionSettings settings = ReadQuestionSettings();
    if ( stop.IsStopped() ) {
        return;
    }
    QuestionRows rows;
    bool complete = false;
    try {
        complete = ReadQuestionRows( m_pool, stop, m_estimatedNodeCount.load(), settings, rows );
    } catch ( ... ) {
        KORVEL_LOG( 0, "Error querying for question data: " << WhatOfCaughtException() );
        throw;
    }
    KORVEL_LOG( 80, "Questions Loaded: " << rows.questions.size() );
    if ( !complete || stop.IsStopped() ) {
        return;
    }

    m_loadQuestionsInterval = settings.loadInterval;
    m_signAllQuestions = settings.signAll;
    m_signParamQuestions = settings.signParam;
    m_questionStatus->AddProperty( "Questions Loaded", static_cast<unsigned long>( rows.questions.size() ) );
    m_questionStatus->AddMessage( "Updating question data." );
    m_queryMessage.UpdateQuestionData( rows.questions, rows.seeds );

    std::map<unsigned, QueryMessage> current;
    {
        ReadLock const lock = LockForReading( *m_contentLock );
        current = m_questionMessages;
    }
    m_questionStatus->AddMessage( "Updating question map." );
    std::map<unsigned, QueryMessage> messages;
    std::set<unsigned> ids;
    Owned<AuthenticationCreator*, DisposeByDeleting> signer;
    for ( auto const& [id, question] : rows.questions ) {
        auto served = current.find( id );
        if ( served != current.end() ) {
            // A served question is never rebuilt: agents already hold what it was built as.
            messages.emplace( id, std::move( served->second ) );
            ids.insert( id );
            continue;
        }
        try {
            if ( signer.Get() == nullptr ) {
                signer = m_pusher.MakeSigner();
            }
            messages.emplace(
                id, MakeQueryMessage( id, question, rows.groups, settings.ttl,
                                      settings.hopsPerReport, settings.minHopsPerReport,
                                      settings.maxUniqueValues, settings.sizeLimit,
                                      settings.suppressStale, settings.checkDiffs,
                                      settings.minReport, settings.firstHopReport, signer.Get() ) );
            ids.insert( id );
        } catch ( ReferencedSensorNotFound const& error ) {
            KORVEL_LOG( 10, "Error building question message for question id="
                                << UIntToString( id )
                                << " Sensor not found, it may not have been loaded yet. "
                                << error.what() );
        } catch ( ... ) {
            KORVEL_LOG( 0, "Error building question message for question id="
                               << UIntToString( id ) << " error msg=" << WhatOfCaughtException() );
        }
    }

    UpdateLowestIDBlocks( rows.lowestId, rows.highestId, LowestQuestionID );
    UpdateLowestIDBlocks( m_sensorStats.GetLowestActiveID(), m_sensorStats.GetHighestActiveID(),
                          LowestStatsID );
    m_questionStatus->AddProperty( "Highest Question ID", rows.highestId );
    m_questionStatus->AddProperty( "Question Count", static_cast<unsigned long>( ids.size() ) );
    {
        WriteLock const lock = LockForWriting( *m_contentLock );
        std::swap( m_questionMessages, messages );
        std::swap( m_questionIds, ids );
        m_highestQuestionId = rows.highestId;
    }
    m_questionStatus->AddMessage( "Removing questions with ID lower than " +
                                  UIntToString( rows.lowestId ) );
    m_questionsLoaded = 1;
    m_questionStatus->AddMessage( "Done Loading Questions." );
}

bool SQLNetConfig::GetQuestionsDirtyFlag( SAConnection& connection ) {
    SQLCommand command( connection,
                        KorvelDatabaseQuery().All(
                            "select max(id) as m from questions where expiration > GETUTCDATE()", 0 ) );
    command.Execute();
    unsigned newest = 0;
    while ( command.FetchNext() ) {
        newest = command.GetNumericOr( "m", 0 );
    }
    if ( newest == m_lastQuestionsMaxId ) {
        return false;
    }
    m_lastQuestionsMaxId = newest;
    KORVEL_LOG( 80, "Questions are dirty." );
    return true;
}

void SQLNetConfig::SetSensorsForTesting( std::map<unsigned, SensorEvaluationData> const& definitions,
                                         std::map<unsigned, TimeDifference> const& maxAges ) {
    {
        WriteLock const lock = LockForWriting( *m_contentLock );
        m_sensorDefinitions = definitions;
        m_sensorMaxAges = maxAges;
    }
    m_sensorsLoaded = 1;
}

std::map<unsigned, QueryMessage> SQLNetConfig::GetQuestionMessagesForTesting() const {
    ReadLock const lock = LockForReading( *m_contentLock );
    return m_questionMessages;
}

std::set<unsigned> SQLNetConfig::GetQuestionIdsForTesting() const {
    ReadLock const lock = LockForReading( *m_contentLock );
    return m_questionIds;
}

unsigned SQLNetConfig::GetHighestQuestionIdForTesting() const {
    ReadLock const lock = LockForReading( *m_contentLock );
    return m_highestQuestionId;
}

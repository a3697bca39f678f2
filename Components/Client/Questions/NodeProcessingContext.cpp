// NodeProcessingContext.cpp - question intake, local answers, merging, re-sending with
// differences, action verification, observation reports and control messages.

#include "Client/Questions/NodeProcessingContext.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Client/Questions/FilterEvaluation.h"
#include "Client/Questions/GlobalKnowledge.h"
#include "Client/Questions/MessageLogLines.h"
#include "Client/Questions/NodeCollection.h"
#include "Client/Questions/ObservationHistoryCollection.h"
#include "Client/Questions/ResultMerging.h"
#include "Client/Questions/StringReporter.h"
#include "Client/Questions/ValueSystem.h"
#include "Cryptosystem/Authentication.h"
#include "Foundation/Assertions.h"
#include "Foundation/Exceptions.h"
#include "Foundation/LogStream.h"
#include "Foundation/NumericConversion.h"
#include "Messages/Evidence.h"
#include "Messages/HypothesisVolumeControls.h"
#include "Messages/StringHashMessage.h"
#include "Protobuf/QueryMessage314.pb.h"
#include "Runtime/Clock.h"
#include "Runtime/Pseudorandomizer.h"

namespace {

constexpr double kHundredYears = 3155695200.0;
// The largest datagram the protocol carries: the signed data of a question fits in it.
constexpr std::size_t kSignatureDataBufferSize = 65530;
constexpr std::size_t kMaxSignatureBytes = 1024;

std::uint32_t WholeSeconds( TimeDifference d ) {
    return Nearby<std::uint32_t>( d.Seconds() );
}

void Shrink( QueryMessage& question ) {
    while ( question.SizeOfMessage() > question.SizeLimit() ) {
        if ( !question.MakeSmaller( question.SizeOfMessage() - question.SizeLimit() ) ) {
            break;
        }
    }
}

bool IsSignatureOperation( QueryMessage::FilterOperation const& op ) {
    return op.maxAge.Seconds() >= kHundredYears && op.howHash == 0 &&
           op.GetOperator() == QueryMessage::FilterOperation::Hash &&
           op.whatHash == BuiltInSensor::ComputerID && op.howString.compare( 0, 5, "<sig>" ) == 0;
}

int HexDigit( char c ) {
    if ( c >= '0' && c <= '9' ) {
        return c - '0';
    }
    if ( c >= 'A' && c <= 'F' ) {
        return c - 'A' + 10;
    }
    return 0;
}

QueryMessage::FilterGroup const& DefaultSelectFilter() {
    static QueryMessage::FilterGroup const group( {}, {}, true, false, false );
    return group;
}

}  // namespace

NodeProcessingContext::NodeProcessingContext( NodeOutputInterface& output,
                                              NodeCollection& nodes,
                                              GlobalKnowledge& knowledge,
                                              ValueSystem& values,
                                              Pseudorandomizer& random,
                                              StringReporter& strings )
    : m_output( output ),
      m_nodes( nodes ),
      m_knowledge( knowledge ),
      m_values( values ),
      m_random( random ),
      m_strings( strings ) {}

void NodeProcessingContext::ReportCopy( QueryMessage const& question ) {
    QueryMessage const copy( question );
    m_output.SendReport( copy );
}

void NodeProcessingContext::RaiseTTL( QueryMessage& question ) const {
    question.ttl = std::max( question.ttl, question.HopsPerReport() );
}

bool NodeProcessingContext::DoProcessQueryMessage( QueryMessage& question,
                                                   PollingSensorGroupInterface& sensors ) {
    // Only a question this node may answer counts as seen, or as a copy already handled: any
    // host can reach the peer port, and an unsigned one would otherwise pre-empt the server's
    // later question IDs or its copies.
    bool const accepted = SignatureAccepted( question, sensors );
    if ( accepted ) {
        AddHighestQuestionIDSeen( question.QuestionID() );
    }
    std::uint32_t const limit = HopLimit( m_knowledge.globalNodeCount );
    if ( question.ttl > limit ) {
        KORVEL_LOG(
            40, "Query TTL " << question.ttl << " lowered to the network's hop limit " << limit );
        question.ttl = limit;
    }
    if ( question.ttl == 0 ) {
        return false;
    }
    --question.ttl;
    if ( question.reportID != 0 ) {
        try {
            ReportCopy( question );
        } catch ( ... ) {
            return true;
        }
        question.ClearResults();
        if ( question.ttl <= question.HopsPerReport() ) {
            return false;
        }
    }
    KORVEL_LOG( 50, "Recv query msg " << question );
    if ( m_nodes.IsDuplicateMessage( question.QuestionID(), question.serial, question.ttl ) ) {
        return false;
    }
    if ( accepted ) {
        m_nodes.RecordNewMessageID( question.QuestionID(), question.serial, question.ttl,
                                    question.Expiration() );
    }
    AbsoluteTime const now = m_knowledge.clock.Now();
    if ( now >= question.Expiration() ) {
        if ( question.Empty() ) {
            return false;
        }
        question.reportID = m_random.GetWord();
        try {
            ReportCopy( question );
        } catch ( ... ) {
            RaiseTTL( question );
            return true;
        }
        return false;
    }
    bool overflow = false;
    if ( question.QuestionID() == QueryMessage::ExtensionQuestionID ) {
        ProcessExtensionMessage( question, sensors );
    } else {
        QueryMessage answer( question );
        answer.ClearResults();
        if ( !m_knowledge.questionLockFlag || question.SkipLockFlag() ) {
            // A refused signature merges the empty answer, as GetLocalAnswers does.
            if ( !accepted || AnswerFromObservations( answer, overflow, sensors, now, false ) ) {
                UpdateCurrentMessage( *this, question, answer, now, overflow );
                Shrink( question );
            }
        }
    }
    if ( question.ttl != 0 && question.HopsPerReport() != 0 ) {
        std::uint32_t const hopsDone = question.InitialTTL() - question.ttl;
        if ( hopsDone % question.HopsPerReport() != 0 ) {
            if ( !overflow ) {
                return true;
            }
            if ( question.MinHopsPerReport() != 0 && hopsDone % question.MinHopsPerReport() != 0 ) {
                return true;
            }
        }
    }
    if ( !question.Empty() ) {
        question.reportID = m_random.GetWord();
        try {
            ReportCopy( question );
            question.ClearResults();
        } catch ( ... ) {
            RaiseTTL( question );
        }
    }
    return question.ttl != 0;
}

void NodeProcessingContext::ProcessQueryMessage( QueryMessage& question,
                                                 PollingSensorGroupInterface& sensors ) {
    KORVEL_LOG( 40, "Process Query Message" );
    try {
        if ( !DoProcessQueryMessage( question, sensors ) ) {
            return;
        }
        bool dropped = false;
        if ( question.Empty() ) {
            m_output.SendControlToPeerOnly( question, dropped, false );
            if ( dropped ) {
                KORVEL_LOG( 40, "Dropping Empty Message because it would reflect" );
            }
            return;
        }
        bool const carriesReport = question.reportID != 0;
        m_output.SendControlToPeerOnly( question, dropped, false );
        if ( !dropped ) {
            return;
        }
        try {
            if ( !carriesReport ) {
                question.reportID = m_random.GetWord();
            }
            m_output.SendReport( question );
            question.ClearResults();
        } catch ( ... ) {
            RaiseTTL( question );
            bool backDropped = false;
            m_output.SendControlToPeerOnly( question, backDropped, true );
        }
    } catch ( NoSuchNode const& ) {
        KORVEL_LOG( 0, "ProcessQueryMessage received an invalid nodeAddress. Message DROPPED." );
    } catch ( ... ) {
        KORVEL_LOG( 0, "Exception thrown processing QueryMessage. Message DROPPED. "
                           << WhatOfCaughtException() );
    }
}

void NodeProcessingContext::ProcessExtensionMessage( QueryMessage& question,
                                                     PollingSensorGroupInterface& sensors ) {
    if ( !CheckForSignature( question, sensors, m_knowledge.authenticationVerifier ) ) {
        KORVEL_LOG( 0, "Received extension message with invalid signature. Ignoring." );
        return;
    }
    QueryMessage314::Request const request = question.GetExtensionRequest();
    if ( !request.has_sensor_stats() ) {
        return;
    }
    std::uint32_t const id = request.sensor_stats().message_id();
    if ( HasStatsIDBeenSeen( id ) ) {
        return;
    }
    AddStatsIDSeen( id );
    QueryMessage314::Response response;
    if ( question.HasExtensionResponse() ) {
        question.GetExtensionResponse( response );
    }
    sensors.MergeSensorStatistics( request.sensor_stats(), *response.mutable_sensor_stats() );
    question.SetExtensionResponse( response );
}

// ---- Local answers ----

bool NodeProcessingContext::IsTimeToTrySensor( std::uint32_t sensorHash,
                                               AbsoluteTime now,
                                               TimeDifference age ) {
    if ( age.Seconds() < 1.0 ) {
        KORVEL_LOG( 40, "TimeToTry: maxAge undefined, never try. what=" << sensorHash );
        return false;
    }
    std::uint32_t const ageSeconds = WholeSeconds( age );
    std::uint32_t interval = 120;
    std::uint32_t wait = ageSeconds;
    auto const retry = m_sensorRetryIntervals.find( sensorHash );
    if ( retry != m_sensorRetryIntervals.end() ) {
        interval = std::min<std::uint32_t>( retry->second * 2, 86400 );
        wait = std::max( ageSeconds, m_random( interval ) + interval / 2 );
    }
    auto const requested = m_sensorRequestTimes.find( sensorHash );
    long const last = requested == m_sensorRequestTimes.end()
                          ? -1L
                          : long( std::floor( ( now - requested->second ).Seconds() ) );
    KORVEL_LOG( 40, "TimeToTry: what=" << sensorHash << " try=" << wait << " retry=" << interval
                                       << " last=" << last );
    if ( requested != m_sensorRequestTimes.end() &&
         !( ( now - requested->second ).Seconds() > double( wait ) ) ) {
        return false;
    }
    m_sensorRetryIntervals[sensorHash] = interval;
    return true;
}

bool NodeProcessingContext::CheckFreshness( std::uint32_t hash,
                                            TimeDifference maxAge,
                                            Node& node,
                                            AbsoluteTime now,
                                            PollingSensorGroupInterface& sensors,
                                            Use use ) {
    bool const filter = use == Use::Filter;
    TimeDifference nearly;
    if ( sensors.GetSensorNameFromHash( hash ).empty() ) {
        KORVEL_LOG(
            40, ( filter ? "Sensor undefined, Stale filter " : "Sensor undefined, Stale select " )
                    << hash );
        maxAge = TimeDifference( 0 );
        nearly = TimeDifference( 0 );
    } else {
        nearly = maxAge / 2 > TimeDifference( 60 ) ? maxAge - TimeDifference( 60 ) : maxAge / 2;
    }
    auto const requested = m_sensorRequestTimes.find( hash );
    if ( requested != m_sensorRequestTimes.end() ) {
        AbsoluteTime const last = requested->second;
        AbsoluteTime const evaluated =
            sensors.GetSensorEvaluationTime( hash, last - TimeDifference( 1 ) );
        KORVEL_LOG( 80, ( filter ? "Filter Sensor: " : "Sensor: " )
                            << hash << " last: " << last << " eval: " << evaluated );
        if ( evaluated >= last ) {
            requested->second = sensors.GetSensorEvaluationTime( hash, now );
            m_sensorRetryIntervals.erase( hash );
        }
    }
    // The newest observation, looked up once for both ages (IsObservationStale's rule).
    Observation const* newest = MostRecentObservation( node.histories, hash );
    auto staleFor = [&]( TimeDifference age ) {
        return newest == nullptr || newest->observed.end > now || newest->observed.end < now - age;
    };
    if ( nearly.Seconds() < 1.0 || staleFor( nearly ) ) {
        KORVEL_LOG( 40, ( filter ? "Nearly-stale filter " : "Nearly-stale select " )
                            << hash << " with EvalAge=" << WholeSeconds( nearly ) << " seconds" );
        if ( IsTimeToTrySensor( hash, now, nearly ) ) {
            sensors.ScheduleOnDemand( hash, m_knowledge.randomSensorDelay );
            m_sensorRequestTimes[hash] = now;
        }
    }
    bool const stale = maxAge.Seconds() < 1.0 || staleFor( maxAge );
    if ( stale ) {
        KORVEL_LOG( 40, ( filter ? "Stale filter " : "Stale select " )
                            << hash << " with MaxAge=" << WholeSeconds( maxAge ) << " seconds" );
    }
    return stale;
}

bool NodeProcessingContext::HasStaleFilter( std::uint32_t nodeAddress,
                                            Node& node,
                                            QueryMessage::FilterGroup const& group,
                                            AbsoluteTime now,
                                            PollingSensorGroupInterface& sensors ) {
    bool stale = false;
    for ( QueryMessage::FilterOperation const& op : group.ops ) {
        if ( ComputeBuiltInSensor( sensors, op.whatHash, nodeAddress, node, now, m_values ) ||
             IsParameterDefinition( op ) ) {
            continue;
        }
        TimeDifference maxAge = op.maxAge * double( m_knowledge.maxAgeMultiplier );
        if ( maxAge == TimeDifference( 1 ) ) {
            maxAge = TimeDifference( 2 );
        }
        stale = CheckFreshness( op.whatHash, maxAge, node, now, sensors, Use::Filter ) || stale;
    }
    for ( QueryMessage::FilterGroup const& sub : group.groups ) {
        stale = HasStaleFilter( nodeAddress, node, sub, now, sensors ) || stale;
    }
    return stale;
}

void NodeProcessingContext::BuildRow( QueryMessage& answer,
                                      Node& node,
                                      AbsoluteTime now,
                                      PollingSensorGroupInterface& sensors ) {
    QueryMessage::SelectResult row;
    // The node carries this agent's computer id; its key in the collection is 0 on every agent.
    row.computerID = node.address;
    row.answerTime = now;
    KORVEL_LOG( 90, "ComputerID = " << node.address );
    std::vector<std::uint32_t> const& whats = answer.SelectWhatHashes();
    std::vector<QueryMessage::FilterGroup> const& filters = answer.SelectFilterGroups();
    row.pluralFlags.assign( ( whats.size() + 7 ) / 8, 0 );
    row.singularResults.reserve( whats.size() );
    for ( std::size_t i = 0; i < whats.size(); ++i ) {
        std::uint32_t const h = whats[i];
        TimeDifference maxAge = answer.SelectMaxAges()[i] * double( m_knowledge.maxAgeMultiplier );
        if ( sensors.GetSensorNameFromHash( h ).empty() ) {
            KORVEL_LOG( 40, "Sensor undefined, Stale select " << h );
            maxAge = TimeDifference( 0 );
        }
        // One lookup of the history serves the staleness test and the values.
        ObservationHistory const* history = FindHistory( node.histories, h );
        Observation const* newest = history ? MostRecentObservation( *history ) : nullptr;
        bool const stale =
            newest == nullptr || newest->observed.end > now || newest->observed.end < now - maxAge;
        std::vector<ValueWithMultiplicity> values;
        if ( !sensors.IsBuiltInSensor( h ) && ( maxAge.Seconds() < 1.0 || stale ) ) {
            values.push_back( { QueryMessage::StaleSensorHash, 1.0 } );
            KORVEL_LOG( 40, "Stale select " << h );
        } else {
            values = GetPassingValues( h, filters.size() > i ? filters[i] : DefaultSelectFilter(),
                                       history, now, maxAge );
        }
        if ( values.size() == 1 && values.front().multiplicity < 2 ) {
            row.singularResults.push_back( values.front().hash );
            continue;
        }
        // A value's multiplicity comes from sensor output: the list stays within what a
        // question carries.
        std::vector<std::uint32_t> list;
        for ( ValueWithMultiplicity const& v : values ) {
            for ( double k = 0;
                  k < v.multiplicity && list.size() < QueryMessage::MaxPluralResultSize; ++k ) {
                list.push_back( v.hash );
            }
        }
        row.pluralResults.push_back( std::move( list ) );
        row.pluralFlags[i / 8] |= std::uint8_t( 0x80u >> ( i % 8 ) );
    }
    answer.MutableSelectResults().push_back( std::move( row ) );
}

void NodeProcessingContext::BuildCountingRows( QueryMessage& answer,
                                               Node& node,
                                               AbsoluteTime now,
                                               PollingSensorGroupInterface& sensors,
                                               bool& overflow ) {
    ValueCountMap map;
    ConvertResultVectorToMap( answer.SelectResults(), map );
    std::uint32_t const x = answer.SelectWhatHashes()[1];
    TimeDifference maxAge = answer.SelectMaxAges()[1] * double( m_knowledge.maxAgeMultiplier );
    if ( sensors.GetSensorNameFromHash( x ).empty() ) {
        KORVEL_LOG( 40, "Sensor undefined, Stale select " << x );
        maxAge = TimeDifference( 0 );
    }
    std::vector<ValueWithMultiplicity> values;
    if ( !sensors.IsBuiltInSensor( x ) &&
         ( maxAge.Seconds() < 1.0 || IsObservationStale( node, x, now, maxAge ) ) ) {
        values.push_back( { QueryMessage::StaleSensorHash, 1.0 } );
        KORVEL_LOG( 40, "Stale select " << x );
    } else {
        std::vector<QueryMessage::FilterGroup> const& filters = answer.SelectFilterGroups();
        values = GetPassingValues( x, filters.size() >= 2 ? filters[1] : DefaultSelectFilter(),
                                   node.histories, now, maxAge );
    }
    for ( ValueWithMultiplicity const& v : values ) {
        std::uint32_t const count = Nearby<std::uint32_t>( v.multiplicity );
        UpdateResultMap( map, v.hash, static_cast<std::int32_t>( count ), answer.MaxUniqueValues(),
                         overflow );
    }
    ConvertResultMapToVector( answer.MutableSelectResults(), map );
}

bool NodeProcessingContext::GetLocalAnswers( QueryMessage& answer,
                                             bool& overflow,
                                             PollingSensorGroupInterface& sensors,
                                             AbsoluteTime now,
                                             bool forAction ) {
    m_answerVerified = false;
    if ( !forAction && !SignatureAccepted( answer, sensors ) ) {
        return true;
    }
    return AnswerFromObservations( answer, overflow, sensors, now, forAction );
}

bool NodeProcessingContext::SignatureAccepted( QueryMessage const& question,
                                               PollingSensorGroupInterface& sensors ) {
    m_answerVerified = CheckForSignature( question, sensors, m_knowledge.authenticationVerifier );
    if ( m_answerVerified ) {
        return true;
    }
    if ( m_knowledge.allQuestionsRequireSignature ) {
        KORVEL_LOG( 10, "Signature required for all questions, and not found, or not valid." );
        return false;
    }
    if ( m_knowledge.parameterQuestionsRequireSignature &&
         HasParams( question.GetManagementRightsGroup() ) ) {
        KORVEL_LOG( 10,
                    "Signature required for parametrized questions, and not found, or not "
                    "valid." );
        return false;
    }
    return true;
}

bool NodeProcessingContext::AnswerFromObservations( QueryMessage& answer,
                                                    bool& overflow,
                                                    PollingSensorGroupInterface& sensors,
                                                    AbsoluteTime now,
                                                    bool forAction ) {
    std::uint32_t const questionID = answer.QuestionID();
    auto finish = [&] {
        m_nodes.ClearTimeFirstSeen( questionID );
        return true;
    };
    auto withhold = [&] {
        if ( m_nodes.GetLastAnswer( questionID ) == nullptr ) {
            answer.ClearResults();
            m_nodes.SetLastAnswer( answer, m_answerVerified );
        }
        return false;
    };
    CheckForParams( answer, sensors );
    if ( m_nodes.NodeOrder().empty() ) {
        return finish();
    }
    std::uint32_t const address = m_nodes.DefaultNodeAddress();
    Node& node = m_nodes.GetDefaultNode();
    if ( !sensors.GetSyncCompletedFlag() ) {
        KORVEL_LOG( 40, "Sensors Not Synced, behave as if everything is stale." );
        return withhold();
    }
    if ( HasStaleFilter( address, node, answer.GetManagementRightsGroup(), now, sensors ) ) {
        return withhold();
    }
    if ( !Passes( answer.GetManagementRightsGroup(), node.histories, now,
                  m_knowledge.maxAgeMultiplier ) ) {
        answer.mrTested += 1;
        return finish();
    }
    if ( HasStaleFilter( address, node, answer.GetFilterGroup(), now, sensors ) ) {
        return withhold();
    }
    answer.mrTested += 1;
    answer.mrPassed += 1;
    answer.tested += 1;
    if ( !Passes( answer.GetFilterGroup(), node.histories, now, m_knowledge.maxAgeMultiplier ) ) {
        return finish();
    }
    answer.passed += 1;

    std::vector<std::uint32_t> const& whatHashVector = answer.SelectWhatHashes();
    std::vector<TimeDifference> const& maxAgeVector = answer.SelectMaxAges();
    std::size_t const n = whatHashVector.size();
    if ( forAction && n == 1 && whatHashVector[0] == QueryMessage::NoResultsHash ) {
        return finish();
    }
    KORVEL_ASSERT( whatHashVector.size() == maxAgeVector.size() );
    if ( n == 0 ) {
        return finish();
    }
    bool stale = false;
    for ( std::size_t i = 0; i < n; ++i ) {
        std::uint32_t const h = whatHashVector[i];
        if ( ComputeBuiltInSensor( sensors, h, address, node, now, m_values ) ||
             h == QueryMessage::NoResultsHash ) {
            continue;
        }
        stale = CheckFreshness( h, maxAgeVector[i] * double( m_knowledge.maxAgeMultiplier ), node,
                                now, sensors, Use::Select ) ||
                stale;
    }
    if ( n == 2 && whatHashVector[0] == QueryMessage::NoResultsHash ) {
        BuildCountingRows( answer, node, now, sensors, overflow );
    } else {
        BuildRow( answer, node, now, sensors );
    }
    Shrink( answer );
    if ( !stale ) {
        return finish();
    }
    m_nodes.MarkTimeFirstSeen( questionID, now );
    if ( answer.SuppressStaleTime() > now - m_nodes.GetTimeFirstSeen( questionID ) ) {
        return withhold();
    }
    return true;
}

// ---- Merging and differences ----

bool ResultsAreDifferent( NodeProcessingContext& context,
                          QueryMessage const& lastAnswer,
                          QueryMessage const& answer ) {
    if ( AnswersDiffer( lastAnswer, answer ) ) {
        return true;
    }
    context.Nodes().SetLastAnswer( answer, context.AnswerVerified() );
    return false;
}

void UpdateCurrentMessage( NodeProcessingContext& context,
                           QueryMessage& question,
                           QueryMessage const& answer,
                           AbsoluteTime now,
                           bool& overflow ) {
    NodeCollection& nodes = context.Nodes();
    std::uint32_t const questionID = question.QuestionID();
    if ( QueryMessage const* stored = nodes.GetLastAnswer( questionID ) ) {
        QueryMessage const last( *stored );
        if ( !ResultsAreDifferent( context, last, answer ) ) {
            return;
        }
        if ( question.MinReportTime() > now - nodes.GetLastContributionTime( questionID ) ) {
            return;
        }
        if ( !SubtractAndAddResults( context.Knowledge().clock.Now(), question, last, answer,
                                     overflow ) ) {
            return;
        }
    } else if ( !AddResults( question, answer, overflow ) ) {
        return;
    }
    nodes.MarkLastContributionTime( questionID, now );
    nodes.SetLastAnswer( answer, context.AnswerVerified() );
}

void NodeProcessingContext::SendQuestionsWithDiffs( PollingSensorGroupInterface& sensors ) {
    AbsoluteTime const now = m_knowledge.clock.Now();
    TimeDifference const day( 86400 );
    for ( std::uint32_t const questionID : m_nodes.LastAnswerQuestionIDs() ) {
        QueryMessage const* stored = m_nodes.GetLastAnswer( questionID );
        if ( stored == nullptr ) {
            continue;
        }
        QueryMessage const last( *stored );
        if ( ( last.CheckDiffsTime() == day && last.MinReportTime() == day ) ||
             !( last.Expiration() > now ) ) {
            continue;
        }
        if ( std::optional<AbsoluteTime> const checked = m_nodes.GetDiffCheckTime( questionID ) ) {
            std::uint32_t const seconds = WholeSeconds( last.CheckDiffsTime() );
            std::uint32_t const interval = seconds / 2 + m_random( seconds );
            if ( !( ( now - *checked ).Seconds() > double( interval ) ) ) {
                continue;
            }
        }
        KORVEL_LOG( 40, "Check Diffs for QID " << questionID );
        if ( last.MinReportTime() > now - m_nodes.GetLastContributionTime( questionID ) ) {
            KORVEL_LOG( 40, "Don't Check Diffs for QID " << questionID << ": min report interval" );
            continue;
        }
        m_nodes.SetDiffCheckTime( questionID, now );
        if ( m_knowledge.questionLockFlag && !last.SkipLockFlag() ) {
            continue;
        }
        QueryMessage answer( last );
        answer.ClearResults();
        bool overflow = false;
        if ( !GetLocalAnswers( answer, overflow, sensors, now, false ) ||
             !ResultsAreDifferent( *this, last, answer ) ) {
            continue;
        }
        QueryMessage message( last );
        message.ClearResults();
        UpdateCurrentMessage( *this, message, answer, now, overflow );
        Shrink( message );
        message.ttl = message.InitialTTL();
        message.serial = m_random.GetWord();
        KORVEL_LOG( 40, "New Results, sending Query Message" );
        if ( message.Empty() ) {
            continue;
        }
        bool dropped = false;
        m_output.SendControlToPeerOnly( message, dropped, false );
        if ( dropped ) {
            message.reportID = m_random.GetWord();
            try {
                m_output.SendReport( message );
            } catch ( ... ) {
                bool backDropped = false;
                m_output.SendControlToPeerOnly( message, backDropped, true );
            }
        }
    }
}

// ---- Actions ----

WorkReply NodeProcessingContext::VerifyAction( WorkEvent const& event,
                                               ActionVerificationData const& action,
                                               ActionVerificationInterface& evaluation ) {
    if ( event.flushing ) {
        return {};
    }
    AbsoluteTime const now = event.now;
    if ( m_nodes.NodeOrder().empty() ) {
        return {};
    }
    std::uint32_t const address = m_nodes.NodeOrder().front();
    Node& node = m_nodes.AddressToNode( address );
    if ( PollingSensorGroupInterface* sensors = evaluation.GetPollingSensorGroup() ) {
        ScheduleFilterGroupSensors( action.verificationGroup, now, *sensors, address, node,
                                    m_knowledge.randomSensorDelay, m_values );
    }
    if ( Passes( action.verificationGroup, node.histories, now, m_knowledge.maxAgeMultiplier ) ) {
        evaluation.WriteActionLog( action.id, "Action Verified.", now );
        evaluation.SetActionStatus( action.id, "Succeeded.", now );
    } else if ( evaluation.VerificationExpired( action.id, now ) ) {
        evaluation.WriteActionLog( action.id, "Action Verification Expired, Action Failed.", now );
        evaluation.SetActionStatus( action.id, "NotSucceeded.", now );
    } else {
        evaluation.WriteActionLog( action.id, "Action Verification Failed.", now );
        evaluation.SetActionStatus( action.id, "PendingVerification.", now );
    }
    return {};
}

// ---- Observation reports and control messages ----

WorkReply NodeProcessingContext::ProcessObservationReports(
    WorkEvent const& event, std::vector<ObservationReport>& reports ) {
    if ( event.flushing ) {
        return {};
    }
    for ( ObservationReport const& report : reports ) {
        for ( Observation const& o : report.observations ) {
            KORVEL_LOG( 90,
                        report.nodeAddress << " observed " << report.sensor << " " << o.observed );
            for ( ValueWithMultiplicity const& v : o.values ) {
                auto const text = find( report.strings, v.hash );
                if ( text != report.strings.end() ) {
                    KORVEL_LOG(
                        90, "      " << v.multiplicity << "x " << v.hash << ": " << text->value );
                } else {
                    KORVEL_LOG( 90, "      " << v.multiplicity << "x " << v.hash
                                             << "- string not reported" );
                }
            }
        }
    }
    std::uint32_t const limit =
        std::min<std::uint32_t>( m_strings.limit.load(), HopLimit( m_knowledge.globalNodeCount ) );
    m_strings.ReportStrings( reports, limit, m_output );
    for ( ObservationReport& report : reports ) {
        m_nodes.AddressToNode( report.nodeAddress ).histories.InsertBySwapping( report );
    }
    return {};
}

std::uint32_t HopLimit( double globalNodeCount ) {
    constexpr std::uint32_t kMargin = 10;
    constexpr std::uint32_t kNoLimit = std::numeric_limits<std::uint32_t>::max();
    std::uint32_t const count = Nearby<std::uint32_t>( globalNodeCount );
    return count > kNoLimit - kMargin ? kNoLimit : count + kMargin;
}

bool ApplyControlMessage( NodeProcessingContext& context, StringHashMessage const& message ) {
    KORVEL_LOG( 40, "Recv StringHash: " << message );
    context.Strings().ProcessStringReport( message, context.Output() );
    return false;
}

bool ApplyControlMessage( NodeProcessingContext& context, StringRetryMessage& message ) {
    KORVEL_LOG( 40, "Recv StringRetry: " << message );
    message.ttl = std::min( message.ttl, HopLimit( context.Knowledge().globalNodeCount ) );
    if ( message.ttl == 0 ) {
        return false;
    }
    --message.ttl;
    if ( context.Nodes().NodeOrder().empty() ) {
        return true;
    }
    return context.Strings().ProcessStringRetry( context.Nodes().GetDefaultNode().histories,
                                                 context.Output(), message );
}

bool ApplyControlMessage(
    ValueSystem& values,
    std::pair<ValueThresholdMessageClear, ValueThresholdMessageSigned>& message ) {
    if ( message.first.value == 0 ) {
        return false;
    }
    --message.first.value;
    KORVEL_LOG( 40, "Recv value threshold: " << message.second.controls );
    values.SetVolumeControls( message.second.controls );
    return true;
}

bool ApplyControlMessage( ValueSystem& values,
                          std::pair<EventValueMessageClear, EventValueMessageSigned>& message ) {
    if ( message.second.event.whatHash == 0 || message.first.clearNumber == 0 ) {
        return false;
    }
    --message.first.clearNumber;
    KORVEL_LOG(
        40, "Recv event value for event " << message.second.event << ": " << message.second.value );
    values.SetEventValue( message.second.event, message.second.value );
    return true;
}

bool ApplyControlMessage(
    NodeProcessingContext& context,
    std::pair<ValueThresholdMessageClear, ValueThresholdMessageSigned>& message ) {
    return ApplyControlMessage( context.Values(), message );
}

bool ApplyControlMessage( NodeProcessingContext& context,
                          std::pair<EventValueMessageClear, EventValueMessageSigned>& message ) {
    return ApplyControlMessage( context.Values(), message );
}

// ---- Management-group helpers ----

void CheckForParams( QueryMessage::FilterGroup const& group,
                     PollingSensorGroupInterface& sensors,
                     AbsoluteTime expiration ) {
    for ( QueryMessage::FilterOperation const& op : group.ops ) {
        if ( !sensors.GetSensorNameFromHash( op.whatHash ).empty() ) {
            continue;
        }
        KORVEL_LOG(
            40, "Found undefined sensor, try to construct parametrized version: " << op.howString );
        try {
            sensors.AddSensorWithParams( op.howString, expiration );
        } catch ( ... ) {
            KORVEL_LOG( 40, "Failed to construct parametrized sensor: "
                                << op.howString
                                << " Diagnostic Message: " << WhatOfCaughtException() );
        }
    }
    for ( QueryMessage::FilterGroup const& sub : group.groups ) {
        CheckForParams( sub, sensors, expiration );
    }
}

void CheckForParams( QueryMessage const& question, PollingSensorGroupInterface& sensors ) {
    CheckForParams( question.GetManagementRightsGroup(), sensors, question.Expiration() );
}

bool HasParams( QueryMessage::FilterGroup const& group ) {
    return std::any_of( group.ops.begin(), group.ops.end(), IsParameterDefinition ) ||
           std::any_of( group.groups.begin(), group.groups.end(),
                        []( QueryMessage::FilterGroup const& sub ) { return HasParams( sub ); } );
}

bool CheckForSignature( QueryMessage const& question,
                        QueryMessage::FilterGroup const& group,
                        PollingSensorGroupInterface& sensors,
                        AuthenticationVerifier& verifier ) {
    for ( QueryMessage::FilterOperation const& op : group.ops ) {
        if ( !IsSignatureOperation( op ) ) {
            continue;
        }
        KORVEL_LOG( 40, "Found signature, check validity: " << op.howString );
        try {
            if ( VerifySignature( question, op.howString, verifier ) ) {
                return true;
            }
            KORVEL_LOG( 10, "Failed to verifty signature: " << op.howString );
        } catch ( ... ) {
            KORVEL_LOG( 10, "Invalid signature: " << op.howString << " Diagnostic Message: "
                                                  << WhatOfCaughtException() );
        }
    }
    return std::any_of( group.groups.begin(), group.groups.end(),
                        [&]( QueryMessage::FilterGroup const& sub ) {
                            return CheckForSignature( question, sub, sensors, verifier );
                        } );
}

bool CheckForSignature( QueryMessage const& question,
                        PollingSensorGroupInterface& sensors,
                        AuthenticationVerifier& verifier ) {
    return CheckForSignature( question, question.GetManagementRightsGroup(), sensors, verifier );
}

bool VerifySignature( QueryMessage const& question,
                      std::string const& text,
                      AuthenticationVerifier& verifier ) {
    if ( text.size() <= 11 || text.compare( text.size() - 6, 6, "</sig>" ) != 0 ) {
        return false;
    }
    std::size_t const n = ( text.size() - 11 ) / 2;
    if ( n > kMaxSignatureBytes ) {
        return false;
    }
    std::vector<std::uint8_t> signature( n );
    for ( std::size_t k = 0; k < n; ++k ) {
        signature[k] =
            std::uint8_t( ( HexDigit( text[5 + 2 * k] ) << 4 ) | HexDigit( text[6 + 2 * k] ) );
    }
    std::vector<std::uint8_t> data( kSignatureDataBufferSize );
    SplitRange<std::uint8_t*> out( Range<std::uint8_t*>( data.data(), data.data() + data.size() ) );
    question.WriteSignatureData( out );
    verifier.Verify( Range<std::uint8_t const*>( signature.data(), signature.data() + n ),
                     Range<std::uint8_t const*>( out.Fore().begin(), out.Fore().end() ) );
    return true;
}

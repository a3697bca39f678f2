// HypothesisSpawning.cpp - thresholds, sibling tests, cause groups and follow-ups.

#include "Client/Questions/HypothesisSpawning.h"

#include <algorithm>
#include <cmath>

#include "Client/Questions/NodeCollection.h"
#include "Client/Questions/QuestionServices.h"
#include "Client/Questions/ValueSystem.h"
#include "Foundation/LogStream.h"
#include "Foundation/NumericConversion.h"
#include "Foundation/Statistics.h"
#include "Messages/StringHashMessage.h"
#include "Runtime/Pseudorandomizer.h"

namespace {

HypothesisVolumeControls const& Controls( CauseGroupContext const& context ) {
    return context.values.GetVolumeControls();
}

ScheduledItem Later( WorkEvent const& event,
                     TimeDifference delay,
                     std::function<WorkReply( WorkEvent const& )> work ) {
    return ScheduledItem( std::move( work ), event.monotonicNow + delay, event.item.Priority() );
}

}  // namespace

EventID CauseGroupContext::RandomEventID() const {
    return ::RandomEventID( node.histories.Events(), random );
}

double CauseGroupContext::AverageGroupSize() const {
    HypothesisVolumeControls const& c = values.GetVolumeControls();
    return c.correlationVolumeMultiplier *
           std::max( c.minimumEventCount, double( node.histories.Events().size() ) );
}

std::uint32_t CauseGroupContext::NumberOfGroupsFromOnePrevalence() const {
    return Nearby<std::uint32_t>(
        random.Round( values.GetVolumeControls().correlationGroupsPerPrevalenceMessage ) );
}

double CauseGroupContext::SiblingSpawnProbability( std::uint32_t ) const {
    double const distance = values.GetVolumeControls().averageDistanceToSiblingSpawn;
    return distance == 0 ? 1.0 : 1.0 - std::pow( 0.5, 1.0 / distance );
}

std::uint32_t CauseGroupContext::ExtraDescendantsToAddWhenCauseIsFound( double x ) const {
    return Nearby<std::uint32_t>(
        random.Round( 3 * ( x + 1 ) * std::log2( AverageGroupSize() / ( x + 1 ) ) ) );
}

template <>
double LeastReportableSample<Prevalence>( ValueSystem const& values ) {
    return double( values.GetVolumeControls().leastReportablePrevalenceSample );
}

template <>
double LeastReportableSample<Implication>( ValueSystem const& values ) {
    return double( values.GetVolumeControls().leastReportableImplicationSample );
}

template <>
double ReportingConfidenceLevel<Prevalence>( ValueSystem const& values, double count ) {
    return ConfidenceRequiredForReportingPrevalence( values, count );
}

template <>
double ReportingConfidenceLevel<Implication>( ValueSystem const& values, double count ) {
    return ConfidenceRequiredForReportingCause( values, count );
}

template <>
double ForwardingConfidenceLevel<Prevalence>( ValueSystem const& values, double count ) {
    return ConfidenceRequiredForInvestigatingPrevalence( values, count );
}

template <>
double ForwardingConfidenceLevel<Implication>( ValueSystem const& values, double count ) {
    return ConfidenceRequiredForInvestigatingCause( values, count );
}

bool IsAcceptableSpawnBudget( Message<Implication> const& message ) {
    return message.descendants <= HypothesisVolumeControls::MaxSpawnBudget;
}

WorkReply StartSiblingMessages( WorkEvent const&, Message<Prevalence>&, CauseGroupContext const& ) {
    return {};
}

WorkReply StartSiblingMessages( WorkEvent const& event,
                                Message<Implication>& message,
                                CauseGroupContext const& context ) {
    if ( event.flushing || message.descendants == 0 ) {
        return {};
    }
    if ( !IsAcceptableSpawnBudget( message ) ) {
        KORVEL_LOG( 0, "Hypothesis spawn budget " << message.descendants
                                                  << " above the most any agent starts: ignored" );
        return {};
    }
    if ( !context.random.TrueWithProbability(
             context.SiblingSpawnProbability( message.descendants ) ) ) {
        return {};
    }
    std::uint32_t const budget = message.descendants;
    std::uint32_t const half = budget / 2;
    message.descendants = half;
    std::uint32_t const siblingBudget = budget - half - 1;
    EventID const effect = message.identifier.effect;
    ConsideringEvents const considering = message.identifier.considering;
    WorkReply reply;
    reply +=
        Later( event, Controls( context ).siblingMessageSpacing * double( half + 1 ),
               [=]( WorkEvent const& e ) {
                   return StartCauseGroupMessage( e, effect, considering, siblingBudget, context );
               } );
    return reply;
}

WorkReply StartCauseGroupMessage( WorkEvent const& event,
                                  EventID const& effect,
                                  ConsideringEvents const& considering,
                                  std::uint32_t budget,
                                  CauseGroupContext const& context ) {
    std::size_t const eventCount = context.node.histories.Events().size();
    if ( event.flushing || eventCount == 0 ) {
        return {};
    }
    EventID cause = context.RandomEventID();
    if ( cause == effect ) {
        if ( eventCount == 1 ) {
            return {};
        }
        // Events are unique, so another pick differs with probability at least one half; the
        // list's length in picks bounds the loop.
        for ( std::size_t i = 0; i < eventCount && cause == effect; ++i ) {
            cause = context.RandomEventID();
        }
        if ( cause == effect ) {
            return {};
        }
    }
    Message<Implication> message;
    message.identifier.cause = cause;
    message.identifier.effect = effect;
    message.identifier.considering = considering;
    Interest<Implication> interest;
    interest.question = PrevalenceQuestion( Controls( context ).miscorrelationThreshold );
    message.evidence = Evidence<Implication>( interest );
    message.descendants = std::min( budget, HypothesisVolumeControls::MaxSpawnBudget );
    message.hopBudget = 200;
    WorkReply reply = StartSiblingMessages( event, message, context );
    KORVEL_LOG( 50, "Sending hypothesis TO PEER ONLY from node "
                        << context.nodeAddress << "    " << message.identifier << " "
                        << message.evidence << " descendants " << message.descendants << " hops "
                        << message.hopBudget );
    context.output.SendHypothesisToPeerOnly( message );
    return reply;
}

WorkReply StartCauseGroups( WorkEvent const& event,
                            std::uint32_t groupsLeft,
                            EventID const& effect,
                            ConsideringEvents const& considering,
                            std::uint32_t groupSize,
                            CauseGroupContext const& context ) {
    if ( event.flushing || groupSize == 0 ) {
        return {};
    }
    WorkReply reply;
    if ( groupsLeft >= 1 ) {
        reply += StartCauseGroupMessage( event, effect, considering, groupSize - 1, context );
    }
    if ( groupsLeft >= 2 ) {
        reply += Later( event, Controls( context ).messageGroupSpacing, [=]( WorkEvent const& e ) {
            return StartCauseGroups( e, groupsLeft - 1, effect, considering, groupSize, context );
        } );
    }
    return reply;
}

WorkReply StartFollowupMessage( WorkEvent const& event,
                                Message<Prevalence> const& message,
                                bool reported,
                                CauseGroupContext const& context ) {
    if ( event.flushing || !reported ||
         ObservedPrevalence( message.evidence ) >=
             Controls( context ).tooPrevalentToTryCorrelations ) {
        return {};
    }
    std::uint32_t const groupSize = std::min<std::uint32_t>(
        Nearby<std::uint32_t>( context.random.Round( context.AverageGroupSize() ) ),
        HypothesisVolumeControls::MaxSpawnBudget + 1 );
    std::uint32_t const groups = context.NumberOfGroupsFromOnePrevalence();
    return StartCauseGroups( event, groups, message.identifier.event, ConsideringEvents{},
                             groupSize, context );
}

WorkReply StartFollowupMessage( WorkEvent const& event,
                                Message<Implication> const& message,
                                bool,
                                CauseGroupContext const& context ) {
    if ( event.flushing || message.descendants == 0 || !IsAcceptableSpawnBudget( message ) ) {
        return {};
    }
    return StartCauseGroupMessage( event, message.identifier.effect, message.identifier.considering,
                                   message.descendants - 1, context );
}

// HypothesisProcessing.cpp - the decision at a node for each hypothesis message it receives.

#include "Client/Questions/HypothesisProcessing.h"

#include "Client/Questions/HypothesisSpawning.h"
#include "Client/Questions/NodeCollection.h"
#include "Client/Questions/ObservationHistoryCollection.h"
#include "Client/Questions/QuestionServices.h"
#include "Foundation/Exceptions.h"
#include "Foundation/LogStream.h"
#include "Messages/HypothesisMessageText.h"

namespace {

double SampleSize( Evidence<Prevalence> const& e ) {
    return double( e.found ) + double( e.notFound );
}

double SampleSize( Evidence<Implication> const& e ) {
    return double( e.TotalCount() );
}

double Strength( Evidence<Prevalence> const& e ) {
    return e.confidence;
}

double Strength( Evidence<Implication> const& e ) {
    return e.EffectImpliesSomething();
}

bool WorthPassingOn( Evidence<Prevalence> const&, double reporting ) {
    return reporting > 0;
}

bool WorthPassingOn( Evidence<Implication> const& e, double reporting ) {
    return e.CausePrevalenceIsExtreme() < reporting;
}

Message<Prevalence> WithDatum( Message<Prevalence> message, Datum<Prevalence> const& datum ) {
    message.evidence = message.evidence + datum;
    return message;
}

Message<Implication> WithDatum( Message<Implication> message, Datum<Implication> const& datum ) {
    message.evidence += datum;
    return message;
}

// Siblings first, as they may take part of the message's descendants; then the message as
// changed goes to the next peer.
template <typename Hypothesis>
WorkReply SendOn( WorkEvent const& event,
                  Message<Hypothesis> message,
                  CauseGroupContext const& node ) {
    WorkReply reply = StartSiblingMessages( event, message, node );
    KORVEL_LOG( 50, "Sending hypothesis TO PEER ONLY from node " << node.nodeAddress << "    "
                                                                 << message << std::endl );
    node.output.SendHypothesisToPeerOnly( message );
    return reply;
}

template <typename Hypothesis>
WorkReply Decide( WorkEvent const& event,
                  Message<Hypothesis> const& received,
                  Datum<Hypothesis> const& datum,
                  CauseGroupContext const& node ) {
    Message<Hypothesis> const updated = WithDatum( received, datum );
    double const n = SampleSize( updated.evidence );
    double const forwarding = ForwardingConfidenceLevel<Hypothesis>( node.values, n );
    double const reporting = ReportingConfidenceLevel<Hypothesis>( node.values, n );
    double const least = LeastReportableSample<Hypothesis>( node.values );
    double const strength = Strength( updated.evidence );
    if ( n >= least && strength >= reporting ) {
        // The report is best effort: the follow-ups run as if it had gone out.
        try {
            KORVEL_LOG( 40, "Reporting " << updated << std::endl );
            node.output.SendReport( updated );
        } catch ( ... ) {
        }
        return StartFollowupMessage( event, updated, true, node );
    }
    if ( strength > forwarding && WorthPassingOn( updated.evidence, reporting ) ) {
        return SendOn( event, updated, node );
    }
    return StartFollowupMessage( event, updated, false, node );
}

template <typename Hypothesis>
WorkReply ProcessAt( WorkEvent const& event,
                     HypothesisProcessingContext const& context,
                     std::uint32_t address,
                     Message<Hypothesis> const& message );

template <>
WorkReply ProcessAt( WorkEvent const& event,
                     HypothesisProcessingContext const& context,
                     std::uint32_t address,
                     Message<Prevalence> const& message ) {
    Node& node = context.nodes.AddressToNode( address );
    CauseGroupContext const group{ node, address, context.values, context.random, context.output };
    return ProcessMessage( event, message, group );
}

template <>
WorkReply ProcessAt( WorkEvent const& event,
                     HypothesisProcessingContext const& context,
                     std::uint32_t address,
                     Message<Implication> const& message ) {
    Node& node = context.nodes.AddressToNode( address );
    CauseGroupContext const group{ node, address, context.values, context.random, context.output };
    // Only a node that still observes the cause's sensor can judge the hypothesis.
    Observation const* latest =
        MostRecentObservation( node.histories, message.identifier.cause.whatHash );
    if ( latest == nullptr || event.now > latest->observed.end ) {
        return DontProcessMessage( event, message, group );
    }
    return ProcessMessage( event, message, group );
}

}  // namespace

TimeLine NodeTimeLines::ValuePresence( EventID const& event ) const {
    return ::ValuePresence( m_histories, event );
}

TimeLine NodeTimeLines::KeyObservationTimes( std::uint32_t whatHash ) const {
    return ::KeyObservationTimes( m_histories, whatHash );
}

template <typename Hypothesis>
WorkReply ProcessHypothesisAtNode( WorkEvent const& event,
                                   HypothesisProcessingContext const& context,
                                   std::optional<std::uint32_t> address,
                                   Message<Hypothesis> const& message ) {
    if ( event.flushing ) {
        KORVEL_LOG( 0,
                    "Quitting... Hypothesis Message DROPPED. Message: " << message << std::endl );
        return {};
    }
    try {
        return ProcessAt( event, context, address ? *address : context.nodes.DefaultNodeAddress(),
                          message );
    } catch ( NoSuchNode const& ) {
        KORVEL_LOG( 0, "ProcessHypothesisAtNode received an invalid nodeAddress. Message DROPPED."
                           << std::endl );
    } catch ( ... ) {
        KORVEL_LOG( 0, "Exception thrown processing Hypothesis. Message DROPPED."
                           << WhatOfCaughtException() << std::endl );
    }
    return {};
}

template WorkReply ProcessHypothesisAtNode( WorkEvent const&,
                                            HypothesisProcessingContext const&,
                                            std::optional<std::uint32_t>,
                                            Message<Prevalence> const& );
template WorkReply ProcessHypothesisAtNode( WorkEvent const&,
                                            HypothesisProcessingContext const&,
                                            std::optional<std::uint32_t>,
                                            Message<Implication> const& );

WorkReply ProcessMessage( WorkEvent const& event,
                          Message<Prevalence> const& message,
                          CauseGroupContext const& node ) {
    if ( event.flushing ) {
        return {};
    }
    return Decide( event, message,
                   Examine( NodeTimeLines( node.node.histories ), message.identifier ), node );
}

WorkReply ProcessMessage( WorkEvent const& event,
                          Message<Implication> const& message,
                          CauseGroupContext const& node ) {
    if ( event.flushing ) {
        return {};
    }
    Datum<Implication> const datum =
        Examine( NodeTimeLines( node.node.histories ), message.identifier );
    if ( !datum.valid ) {
        return DontProcessMessage( event, message, node );
    }
    return Decide( event, message, datum, node );
}

WorkReply DontProcessMessage( WorkEvent const& event,
                              Message<Implication> const& message,
                              CauseGroupContext const& node ) {
    if ( event.flushing ) {
        return {};
    }
    if ( message.hopBudget == 0 ) {
        return StartFollowupMessage( event, message, false, node );
    }
    return SendOn( event, SkipNode( message ), node );
}

Message<Implication> SkipNode( Message<Implication> const& message ) {
    Message<Implication> skipped = message;
    --skipped.hopBudget;
    return skipped;
}

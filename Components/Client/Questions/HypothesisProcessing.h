// HypothesisProcessing.h - hypothesis messages examined at a node, then reported to the server,
// passed on along the chain or followed up.

#pragma once

#include <cstdint>
#include <optional>

#include "Messages/Evidence.h"
#include "Runtime/MainWorkSchedule.h"

class NodeCollection;
class NodeOutputInterface;
class ObservationHistoryCollection;
class Pseudorandomizer;
class ValueSystem;
struct CauseGroupContext;

// What examination reads of one node's observation histories.
class NodeTimeLines : public ObservationTimeLines {
public:
    explicit NodeTimeLines( ObservationHistoryCollection const& histories )
        : m_histories( histories ) {}

    TimeLine ValuePresence( EventID const& event ) const override;
    TimeLine KeyObservationTimes( std::uint32_t whatHash ) const override;

private:
    ObservationHistoryCollection const& m_histories;
};

// What processing reaches of the node context; all of it lives as long as the run's schedule.
struct HypothesisProcessingContext {
    NodeCollection& nodes;
    ValueSystem& values;
    Pseudorandomizer& random;
    NodeOutputInterface& output;
};

// Processes the message at the node of the address (the default node without one), catching
// and logging every failure; the reply holds the follow-up and sibling work.
template <typename Hypothesis>
WorkReply ProcessHypothesisAtNode( WorkEvent const& event,
                                   HypothesisProcessingContext const& context,
                                   std::optional<std::uint32_t> address,
                                   Message<Hypothesis> const& message );

// The decision at a node that can examine the hypothesis: report, pass on, or follow up.
WorkReply ProcessMessage( WorkEvent const& event,
                          Message<Prevalence> const& message,
                          CauseGroupContext const& node );
WorkReply ProcessMessage( WorkEvent const& event,
                          Message<Implication> const& message,
                          CauseGroupContext const& node );

// The decision at a node that cannot examine it: pass it on unexamined while skips are left.
WorkReply DontProcessMessage( WorkEvent const& event,
                              Message<Implication> const& message,
                              CauseGroupContext const& node );

// The message with one skip fewer, all else unchanged.
Message<Implication> SkipNode( Message<Implication> const& message );

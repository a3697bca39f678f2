// HypothesisSpawning.h - the per-kind thresholds of hypothesis messages, and the sibling and
// follow-up implication tests an agent starts.

#pragma once

#include <array>
#include <cstdint>

#include "Messages/Evidence.h"
#include "Runtime/MainWorkSchedule.h"

class Node;
class NodeOutputInterface;
class Pseudorandomizer;
class StringReporterInterface;
class ValueSystem;

using ConsideringEvents = std::array<EventID, 4>;

// What the follow-up work items share; held by value, its references outlive the run's items.
struct CauseGroupContext {
    Node& node;
    std::uint32_t nodeAddress;
    ValueSystem& values;
    Pseudorandomizer& random;
    NodeOutputInterface& output;

    // A uniformly drawn event of the node; the node must have one.
    EventID RandomEventID() const;
    double AverageGroupSize() const;
    std::uint32_t NumberOfGroupsFromOnePrevalence() const;
    double SiblingSpawnProbability( std::uint32_t count ) const;
    std::uint32_t ExtraDescendantsToAddWhenCauseIsFound( double x ) const;
};

template <typename Hypothesis>
double LeastReportableSample( ValueSystem const& values );
template <typename Hypothesis>
double ReportingConfidenceLevel( ValueSystem const& values, double count );
template <typename Hypothesis>
double ForwardingConfidenceLevel( ValueSystem const& values, double count );

template <typename Hypothesis>
void DontReportIdentifiers( Identifier<Hypothesis> const&, StringReporterInterface& ) {}

// False for an implication test whose spawn budget exceeds what any agent starts: such a
// message is dropped rather than processed.
bool IsAcceptableSpawnBudget( Message<Implication> const& message );

// Each does nothing while the schedule stops (flushes) and returns the items to schedule.
WorkReply StartSiblingMessages( WorkEvent const& event,
                                Message<Prevalence>& message,
                                CauseGroupContext const& context );
// May lower the message's budget: the sibling takes part of it.
WorkReply StartSiblingMessages( WorkEvent const& event,
                                Message<Implication>& message,
                                CauseGroupContext const& context );
WorkReply StartFollowupMessage( WorkEvent const& event,
                                Message<Prevalence> const& message,
                                bool reported,
                                CauseGroupContext const& context );
WorkReply StartFollowupMessage( WorkEvent const& event,
                                Message<Implication> const& message,
                                bool reported,
                                CauseGroupContext const& context );

WorkReply StartCauseGroupMessage( WorkEvent const& event,
                                  EventID const& effect,
                                  ConsideringEvents const& considering,
                                  std::uint32_t budget,
                                  CauseGroupContext const& context );
WorkReply StartCauseGroups( WorkEvent const& event,
                            std::uint32_t groupsLeft,
                            EventID const& effect,
                            ConsideringEvents const& considering,
                            std::uint32_t groupSize,
                            CauseGroupContext const& context );

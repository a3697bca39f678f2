// Evidence.h - hypothesis identifiers, evidence and its codecs, observations and their
// examination, the measures and log forms of evidence, merging, and the event-value control
// message.

#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <iosfwd>
#include <utility>

#include "Foundation/Statistics.h"
#include "Messages/HypothesisProtocol.h"
#include "Messages/SignedPair.h"
#include "Messages/StringHashMessage.h"

class LogStream;
class TimeLine;

// The hypothesis kinds.
struct Prevalence {};

struct Implication {};

struct EventCorrelation {};

template <typename Hypothesis>
struct Identifier;

template <>
struct Identifier<Prevalence> {
    EventID event;

    friend bool operator==( Identifier const&, Identifier const& ) = default;
};

template <>
struct Identifier<EventCorrelation> {
    EventID cause;
    EventID effect;

    friend bool operator==( Identifier const&, Identifier const& ) = default;
};

template <>
struct Identifier<Implication> {
    EventID cause;
    EventID effect;
    // Further events considered; the list ends at the first zero entry.
    std::array<EventID, 4> considering{};

    friend bool operator==( Identifier const&, Identifier const& ) = default;
};

// How sure a hypothesis must become before it is of interest.
template <typename Hypothesis>
struct Interest;

template <>
struct Interest<Prevalence> {
    // A probability threshold.
    double level = 0;
};

template <>
struct Interest<EventCorrelation> {
    double level = 0;
};

template <>
struct Interest<Implication> {
    double level = 0;
    // The threshold and prior of the prevalence estimates.
    PrevalenceQuestion question;
};

template <typename Hypothesis>
struct Evidence;

template <typename Hypothesis>
struct Datum;

template <>
struct Evidence<Prevalence> {
    double interest = 0;
    double bias = 0;
    std::uint32_t found = 0;
    std::uint32_t notFound = 0;
    double confidence = 0;
    // The weight of the next update.
    double density = 0;
};

// Counts of the four cells and sequential estimates of whether the effect implies or refutes the
// cause.
template <>
struct Evidence<Implication> {
    Evidence() = default;
    // No observation: each estimate starts from the question's prior.
    explicit Evidence( Interest<Implication> const& interest );

    // Counts the observation and updates the estimates; an invalid datum is no observation.
    Evidence& operator+=( Datum<Implication> const& datum );

    // min(positive relation, 1 - P(effect | not cause), 1 - P(not cause | effect)).
    double EffectImpliesCause() const;
    // min(1 - positive relation, 1 - P(effect | cause), 1 - P(cause | effect)).
    double EffectImpliesNoCause() const;
    double EffectImpliesSomething() const;
    // max(1 - P(not cause), 1 - P(cause)).
    double CausePrevalenceIsExtreme() const;
    std::uint64_t TotalCount() const;

    PrevalenceQuestion question;
    std::uint32_t causeAndEffect = 0;
    std::uint32_t causeOnly = 0;
    std::uint32_t effectOnly = 0;
    std::uint32_t neither = 0;
    PrevalenceAnswer notCauseGivenEffect;
    PrevalenceAnswer effectGivenNotCause;
    PrevalenceAnswer causeGivenEffect;
    PrevalenceAnswer effectGivenCause;
    PrevalenceAnswer causePrevalence;
    PrevalenceAnswer notCausePrevalence;
    ConditionalPrevalenceAnswer positive;
    double delayMean = 0;
    double delaySquares = 0;
};

template <>
struct Evidence<EventCorrelation> {
    double interest = 0;
    double prior = 0;
    std::uint32_t causeAndEffect = 0;
    std::uint32_t causeOnly = 0;
    std::uint32_t effectOnly = 0;
    std::uint32_t neither = 0;
    std::array<double, 4> positiveTerms{};
    std::array<double, 4> negatedTerms{};
    double delayMean = 0;
    double delaySquares = 0;

    // The probability of a positive relation, of a negated one, and the larger of the two.
    double PositiveP() const;
    double NegatedP() const;
    double P() const;
};

// One node's observation.
template <>
struct Datum<Prevalence> {
    bool valid = false;
    bool present = false;
};

template <>
struct Datum<EventCorrelation> {
    bool valid = false;
    bool causePresent = false;
    bool effectPresent = false;
    // Seconds from cause to effect.
    double delay = 0;
};

template <>
struct Datum<Implication> {
    bool valid = false;
    bool causePresent = false;
    bool effectPresent = false;
    // Seconds from cause to effect.
    double delay = 0;
};

// A hypothesis on its way from node to node.
template <typename Hypothesis>
class Message {
public:
    Identifier<Hypothesis> identifier;
    Evidence<Hypothesis> evidence;
    // How many further messages may still descend from this one.
    std::uint32_t descendants = 0;
    // Counted down by one each time the message is passed on.
    std::uint32_t hopBudget = 0;
};

// Empty evidence for an interest level (a probability threshold).
Evidence<Prevalence> NewEvidence( Prevalence, double interest );
Evidence<EventCorrelation> NewEvidence( EventCorrelation, double interest );

// The evidence with one more observation. An invalid datum is no observation and leaves the
// evidence as it was.
Evidence<Prevalence> operator+( Evidence<Prevalence> evidence, Datum<Prevalence> const& datum );
Evidence<EventCorrelation> operator+( Evidence<EventCorrelation> evidence,
                                      Datum<EventCorrelation> const& datum );

Evidence<Prevalence> NewEvidence( Interest<Prevalence> const& interest );
Evidence<EventCorrelation> NewEvidence( Interest<EventCorrelation> const& interest );

// What examination reads of a node's observation history.
class ObservationTimeLines {
public:
    virtual ~ObservationTimeLines() = default;
    // The times at which the value was present.
    virtual TimeLine ValuePresence( EventID const& event ) const = 0;
    // The times at which the value's sensor was observed at all; empty when it never was.
    virtual TimeLine KeyObservationTimes( std::uint32_t whatHash ) const = 0;
};

// The node's observation for the hypothesis.
template <typename Hypothesis>
Datum<Hypothesis> Examine( ObservationTimeLines const& node,
                           Identifier<Hypothesis> const& identifier );
// Valid; present when the value was ever present.
template <>
Datum<Prevalence> Examine( ObservationTimeLines const& node,
                           Identifier<Prevalence> const& identifier );
// Matches the times the cause's and the effect's sensors were observed: an effect seen while the
// cause was observed absent counts first, then one seen with the cause; invalid when the node
// observed the two at no common time. The delay is 0.
template <>
Datum<EventCorrelation> Examine( ObservationTimeLines const& node,
                                 Identifier<EventCorrelation> const& identifier );
template <>
Datum<Implication> Examine( ObservationTimeLines const& node,
                            Identifier<Implication> const& identifier );

// --- Measures ---

// present / (present + absent): NaN without observations.
double ObservedPrevalence( Evidence<Prevalence> const& evidence );
// (present + 1) / (absent + prior weight + present + 1) / threshold.
double ExpectedInterestLevel( Evidence<Prevalence> const& evidence );
// The share of observations with the effect present: NaN without observations.
double ObservedPrevalence( Evidence<Implication> const& evidence );
// P(effect | cause) - P(effect | not cause) as observed.
double ObservedPropensityDifference( Evidence<EventCorrelation> const& evidence );
// The phi coefficient of the four cells.
double ObservedCorreleationCoefficient( Evidence<EventCorrelation> const& evidence );
double TimeDifferenceMean( Evidence<EventCorrelation> const& evidence );
double TimeDifferenceStandardDeviation( Evidence<EventCorrelation> const& evidence );

// Pr(X - Y > c) for X ~ Beta(n, a) and Y ~ Beta(m, k), n, m and k positive integers.
double P( int n, double a, int m, int k, double c );
// (-1)^i.
int AlternateSign( int i );

// --- Log forms ---

LogStream& operator<<( LogStream& stream, Identifier<Prevalence> const& identifier );
LogStream& operator<<( LogStream& stream, Identifier<EventCorrelation> const& identifier );
LogStream& operator<<( LogStream& stream, Identifier<Implication> const& identifier );
LogStream& operator<<( LogStream& stream, Evidence<Prevalence> const& evidence );
LogStream& operator<<( LogStream& stream, Evidence<Implication> const& evidence );
std::ostream& operator<<( std::ostream& stream, Evidence<EventCorrelation> const& evidence );

// The first evidence as if the second's observations had been added to it.
Evidence<Prevalence> Merge( Evidence<Prevalence> const& first, Evidence<Prevalence> const& second );
Evidence<EventCorrelation> Merge( Evidence<EventCorrelation> const& first,
                                  Evidence<EventCorrelation> const& second );
Message<Prevalence> Merge( Message<Prevalence> const& first, Message<Prevalence> const& second );
Message<EventCorrelation> Merge( Message<EventCorrelation> const& first,
                                 Message<EventCorrelation> const& second );

// The server's setting of one event's value on agents: a clear part and a signed part.
class EventValueMessageClear {
public:
    // Written as 1; receivers do not use it.
    std::uint32_t clearNumber = 0;
};

class EventValueMessageSigned {
public:
    EventID event;
    double value = 0;
};

// Every record above travels as its fields in declaration order, without lengths or tags.
template <typename Self, typename F>
requires std::same_as<std::remove_const_t<Self>, Identifier<Prevalence>>

void VisitWireFields( Self& v, F&& f ) {
    f( v.event );
}

template <typename Self, typename F>
requires std::same_as<std::remove_const_t<Self>, Identifier<EventCorrelation>>

void VisitWireFields( Self& v, F&& f ) {
    f( v.cause );
    f( v.effect );
}

template <typename Self, typename F>
requires std::same_as<std::remove_const_t<Self>, Identifier<Implication>>

void VisitWireFields( Self& v, F&& f ) {
    f( v.cause );
    f( v.effect );
    for ( auto& event : v.considering ) {
        f( event );
    }
}

template <typename Self, typename F>
requires std::same_as<std::remove_const_t<Self>, PrevalenceQuestion>

void VisitWireFields( Self& v, F&& f ) {
    f( v.prevalence );
    f( v.biasFound );
    f( v.biasNotFound );
}

template <typename Self, typename F>

requires( std::same_as<std::remove_const_t<Self>, PrevalenceAnswer> ||
          std::same_as<std::remove_const_t<Self>,
                       ConditionalPrevalenceAnswer> ) void VisitWireFields( Self& v, F&& f ) {
    f( v.probability );
    f( v.term );
}

template <typename Self, typename F>
requires std::same_as<std::remove_const_t<Self>, Evidence<Prevalence>>

void VisitWireFields( Self& v, F&& f ) {
    f( v.interest );
    f( v.bias );
    f( v.found );
    f( v.notFound );
    f( v.confidence );
    f( v.density );
}

template <typename Self, typename F>
requires std::same_as<std::remove_const_t<Self>, Evidence<Implication>>

void VisitWireFields( Self& v, F&& f ) {
    f( v.question );
    f( v.causeAndEffect );
    f( v.causeOnly );
    f( v.effectOnly );
    f( v.neither );
    f( v.notCauseGivenEffect );
    f( v.effectGivenNotCause );
    f( v.causeGivenEffect );
    f( v.effectGivenCause );
    f( v.causePrevalence );
    f( v.notCausePrevalence );
    f( v.positive );
    f( v.delayMean );
    f( v.delaySquares );
}

template <typename Self, typename F>
requires std::same_as<std::remove_const_t<Self>, Evidence<EventCorrelation>>

void VisitWireFields( Self& v, F&& f ) {
    f( v.interest );
    f( v.prior );
    f( v.causeAndEffect );
    f( v.causeOnly );
    f( v.effectOnly );
    f( v.neither );
    for ( auto& term : v.positiveTerms ) {
        f( term );
    }
    for ( auto& term : v.negatedTerms ) {
        f( term );
    }
    f( v.delayMean );
    f( v.delaySquares );
}

template <typename Self, typename F>

requires( std::same_as<std::remove_const_t<Self>, Message<Prevalence>> ||
          std::same_as<std::remove_const_t<Self>, Message<Implication>> ||
          std::same_as<std::remove_const_t<Self>,
                       Message<EventCorrelation>> ) void VisitWireFields( Self& v, F&& f ) {
    f( v.identifier );
    f( v.evidence );
    f( v.descendants );
    f( v.hopBudget );
}

template <typename Self, typename F>
requires std::same_as<std::remove_const_t<Self>, EventValueMessageClear>

void VisitWireFields( Self& v, F&& f ) {
    f( v.clearNumber );
}

template <typename Self, typename F>
requires std::same_as<std::remove_const_t<Self>, EventValueMessageSigned>

void VisitWireFields( Self& v, F&& f ) {
    f( v.event );
    f( v.value );
}

template <typename T>
concept HasWireFields = requires( T& v ) {
    VisitWireFields( v, []( auto& ) {} );
};

// Records whose fields VisitWireFields lists. A reader fills a copy and assigns it whole.
template <typename T>
requires HasWireFields<T>

struct FieldOperator<HypothesisProtocol_1, T> {
    static SplitRange<std::uint8_t*> Write( SplitRange<std::uint8_t*> buffer,
                                            HypothesisProtocol_1 const& protocol,
                                            T const& value ) {
        VisitWireFields( value, [&]( auto const& field ) {
            buffer =
                FieldOperator<HypothesisProtocol_1, std::remove_cvref_t<decltype( field )>>::Write(
                    buffer, protocol, field );
        } );
        return buffer;
    }

    static SplitRange<std::uint8_t const*> Read( SplitRange<std::uint8_t const*> buffer,
                                                 HypothesisProtocol_1 const& protocol,
                                                 T& value ) {
        T read = value;
        VisitWireFields( read, [&]( auto& field ) {
            buffer =
                FieldOperator<HypothesisProtocol_1, std::remove_cvref_t<decltype( field )>>::Read(
                    buffer, protocol, field );
        } );
        value = std::move( read );
        return buffer;
    }
};

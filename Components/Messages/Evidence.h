// Evidence.h - hypothesis identifiers, evidence and its codecs, observations, merging, and the
// event-value control message.

#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <utility>

#include "Foundation/Statistics.h"
#include "Messages/HypothesisProtocol.h"
#include "Messages/SignedPair.h"
#include "Messages/StringHashMessage.h"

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

template <typename Hypothesis>
struct Evidence;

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

template <>
struct Evidence<Implication> {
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
};

// One node's observation.
template <typename Hypothesis>
struct Datum;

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

// EvidenceTest.cpp - evidence records as exact bytes, observations added to evidence, and merging.

#include "Messages/Evidence.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport/AssertionMatchers.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

template <typename T>
Bytes Write( T const& value ) {
    Bytes buffer( 512 );
    SplitRange<std::uint8_t*> out = FieldOperator<HypothesisProtocol_1, T>::Write(
        AllAsArray( buffer ), HypothesisProtocol_1(), value );
    buffer.resize( out.Fore().size() );
    return buffer;
}

template <typename T>
T Read( Bytes const& bytes ) {
    T value{};
    SplitRange<std::uint8_t const*> in = FieldOperator<HypothesisProtocol_1, T>::Read(
        AllAsArray( bytes ), HypothesisProtocol_1(), value );
    EXPECT_EQ( in.Aft().size(), 0u );
    return value;
}

// P(p > x) for p ~ Beta(a, b), by quadrature.
double UpperTail( double x, double a, double b ) {
    auto const density = [a, b]( double p ) {
        return std::pow( p, a - 1 ) * std::pow( 1 - p, b - 1 ) / Beta( a, b );
    };
    return GaussianQuadrature( density, x, 1 );
}

TEST( EvidenceTest, RecordsTravelAsTheirFieldsInOrder ) {
    Identifier<Implication> implication;
    implication.cause = { 1, 2 };
    implication.effect = { 3, 4 };
    Bytes expected = { 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4 };
    expected.resize( 48, 0 );
    EXPECT_EQ( Write( implication ), expected );
    implication.considering[0] = { 5, 6 };
    EXPECT_EQ( Read<Identifier<Implication>>( Write( implication ) ), implication );

    EXPECT_EQ( Write( Identifier<Prevalence>{ { 0x01020304, 0x05060708 } } ),
               ( Bytes{ 1, 2, 3, 4, 5, 6, 7, 8 } ) );
    EXPECT_EQ( Write( Identifier<EventCorrelation>{} ).size(), 16u );
    EXPECT_EQ( Write( Evidence<Implication>{} ).size(), 168u );
    EXPECT_EQ( Write( Evidence<EventCorrelation>{} ).size(), 112u );
    EXPECT_EQ( Write( PrevalenceQuestion() ).size(), 24u );
    EXPECT_EQ( Write( ConditionalPrevalenceAnswer() ).size(), 16u );

    Evidence<Prevalence> evidence;
    evidence.interest = 0.5;
    evidence.bias = 1;
    evidence.found = 2;
    evidence.notFound = 0x01020304;
    evidence.confidence = 0.75;
    evidence.density = -0.25;
    Bytes const bytes = Write( evidence );
    EXPECT_EQ( bytes, ( Bytes{ 0x3F, 0xE0, 0, 0, 0,    0,    0, 0, 0x3F, 0xF0, 0,    0,    0, 0,
                               0,    0,    0, 0, 0,    2,    1, 2, 3,    4,    0x3F, 0xE8, 0, 0,
                               0,    0,    0, 0, 0xBF, 0xD0, 0, 0, 0,    0,    0,    0 } ) );
    Evidence<Prevalence> const back = Read<Evidence<Prevalence>>( bytes );
    EXPECT_EQ( back.notFound, evidence.notFound );
    EXPECT_EQ( back.density, -0.25 );
    evidence.bias = std::numeric_limits<double>::quiet_NaN();
    evidence.density = std::numeric_limits<double>::quiet_NaN();
    Evidence<Prevalence> const nan = Read<Evidence<Prevalence>>( Write( evidence ) );
    EXPECT_TRUE( std::isnan( nan.bias ) );
    EXPECT_TRUE( std::isnan( nan.density ) );
    EXPECT_EQ( nan.confidence, 0.75 );

    Message<EventCorrelation> message;
    message.descendants = 7;
    message.hopBudget = 0x0A0B0C0D;
    Bytes const messageBytes = Write( message );
    ASSERT_EQ( messageBytes.size(), 16u + 112u + 8u );
    EXPECT_EQ( Bytes( messageBytes.end() - 8, messageBytes.end() ),
               ( Bytes{ 0, 0, 0, 7, 0x0A, 0x0B, 0x0C, 0x0D } ) );
}

TEST( EvidenceTest, EventValuePairIsClearThenSigned ) {
    std::pair<EventValueMessageClear, EventValueMessageSigned> pair;
    pair.first.clearNumber = 1;
    pair.second.event = { 0x11, 0x22 };
    pair.second.value = 2.0;
    Bytes const bytes = Write( pair );
    EXPECT_EQ( bytes,
               ( Bytes{ 0, 0, 0, 1, 0, 0, 0, 0x11, 0, 0, 0, 0x22, 0x40, 0, 0, 0, 0, 0, 0, 0 } ) );
    auto const back = Read<std::pair<EventValueMessageClear, EventValueMessageSigned>>( bytes );
    EXPECT_EQ( back.second.event, pair.second.event );
    EXPECT_EQ( back.second.value, 2.0 );

    Bytes const signedPart( bytes.begin() + 4, bytes.end() - 1 );
    ASSERT_EQ( signedPart.size(), 15u );
    EventValueMessageSigned target;
    using SignedCodec = FieldOperator<HypothesisProtocol_1, EventValueMessageSigned>;
    using PairCodec = FieldOperator<HypothesisProtocol_1, decltype( pair )>;
    EXPECT_THROW( SignedCodec::Read( AllAsArray( signedPart ), HypothesisProtocol_1(), target ),
                  Assertions::AssertionFailure );
    Bytes room( 19 );
    EXPECT_THROW( PairCodec::Write( AllAsArray( room ), HypothesisProtocol_1(), pair ),
                  Assertions::AssertionFailure );
}

TEST( EvidenceTest, PrevalenceConfidenceIsTheTailOfItsPosterior ) {
    // With interest 0.5 the prior is uniform and the quadrature is exact; 0.3 gives a fractional
    // prior weight, where the quadrature is good to a few parts in a million.
    bool const pattern[] = { true, false, false, true, true, false, false, false, true, false };
    for ( auto const& [interest, tolerance] :
          { std::pair{ 0.5, 1e-12 }, std::pair{ 0.3, 1e-5 } } ) {
        Evidence<Prevalence> evidence = NewEvidence( Prevalence(), interest );
        EXPECT_DOUBLE_EQ( std::pow( 1 - interest, evidence.bias ), 0.5 );
        for ( bool present : pattern ) {
            evidence = evidence + Datum<Prevalence>{ true, present };
            double const expected =
                UpperTail( interest, 1.0 + evidence.found, evidence.bias + evidence.notFound );
            EXPECT_NEAR( evidence.confidence, expected, tolerance )
                << interest << " after " << evidence.found << ":" << evidence.notFound;
        }
    }
    double const interest = 0.3;
    Evidence<Prevalence> evidence = NewEvidence( Prevalence(), interest );
    for ( bool present : pattern ) {
        evidence = evidence + Datum<Prevalence>{ true, present };
    }
    EXPECT_EQ( evidence.found, 4u );
    EXPECT_EQ( evidence.notFound, 6u );
    EXPECT_EQ( evidence.interest, interest );

    // Long runs drive the confidence to its bounds but never past them.
    for ( int i = 0; i < 400; ++i ) {
        evidence = evidence + Datum<Prevalence>{ true, true };
        ASSERT_LE( evidence.confidence, 1.0 );
    }
    for ( int i = 0; i < 4000; ++i ) {
        evidence = evidence + Datum<Prevalence>{ true, false };
        ASSERT_GE( evidence.confidence, 0.0 );
    }

    Evidence<Prevalence> const before = evidence;
    Evidence<Prevalence> const after = evidence + Datum<Prevalence>{ false, true };
    EXPECT_EQ( Write( after ), Write( before ) );
}

TEST( EvidenceTest, PrevalenceMergeReplaysInTheSecondsProportion ) {
    Evidence<Prevalence> const first =
        NewEvidence( Prevalence(), 0.2 ) + Datum<Prevalence>{ true, false };
    Evidence<Prevalence> second = NewEvidence( Prevalence(), 0.9 );
    second.found = 2;
    second.notFound = 1;
    Datum<Prevalence> const found{ true, true };
    Datum<Prevalence> const notFound{ true, false };
    EXPECT_EQ( Write( Merge( first, second ) ), Write( first + found + notFound + found ) );

    second.found = 1;
    second.notFound = 3;
    EXPECT_EQ( Write( Merge( first, second ) ),
               Write( first + found + notFound + notFound + notFound ) );

    second.found = 0;
    second.notFound = 0;
    EXPECT_EQ( Write( Merge( first, second ) ), Write( first ) );
}

TEST( EvidenceTest, CorrelationMergeAddsTheCountsAndPoolsTheDelays ) {
    Evidence<EventCorrelation> first = NewEvidence( EventCorrelation(), 0.7 );
    // Delays 8 and 12 seconds.
    first = first + Datum<EventCorrelation>{ true, true, true, 8 };
    first = first + Datum<EventCorrelation>{ true, true, true, 12 };
    EXPECT_DOUBLE_EQ( first.delayMean, 10 );
    EXPECT_DOUBLE_EQ( first.delaySquares, 8 );

    Evidence<EventCorrelation> second = NewEvidence( EventCorrelation(), 0.7 );
    second = second + Datum<EventCorrelation>{ true, true, true, 40 };
    Evidence<EventCorrelation> merged = Merge( first, second );
    EXPECT_EQ( merged.causeAndEffect, 3u );
    EXPECT_EQ( merged.causeOnly + merged.effectOnly + merged.neither, 0u );
    // Delays 8, 12 and 40: not a mean pulled towards 0 by the replay.
    EXPECT_DOUBLE_EQ( merged.delayMean, 20 );
    EXPECT_DOUBLE_EQ( merged.delaySquares, 608 );
    EXPECT_EQ( merged.interest, first.interest );
    EXPECT_EQ( merged.prior, first.prior );

    second.causeAndEffect = 0;
    second.causeOnly = 2;
    second.effectOnly = 5;
    second.neither = 1;
    merged = Merge( first, second );
    EXPECT_EQ( merged.causeAndEffect, 2u );
    EXPECT_EQ( merged.causeOnly, 2u );
    EXPECT_EQ( merged.effectOnly, 5u );
    EXPECT_EQ( merged.neither, 1u );
    EXPECT_EQ( merged.delayMean, first.delayMean );
    EXPECT_EQ( merged.delaySquares, first.delaySquares );
}

TEST( EvidenceTest, MessageMergeAddsDescendantsAndKeepsTheSmallerBudget ) {
    Message<Prevalence> first;
    first.identifier.event = { 1, 1 };
    first.descendants = 7;
    first.hopBudget = 3;
    Message<Prevalence> second;
    second.identifier.event = { 2, 2 };
    second.descendants = 9;
    second.hopBudget = 5;
    second.evidence.found = 1;
    Message<Prevalence> const merged = Merge( first, second );
    EXPECT_EQ( merged.identifier, first.identifier );
    EXPECT_EQ( merged.descendants, 16u );
    EXPECT_EQ( merged.hopBudget, 3u );
    EXPECT_EQ( merged.evidence.found, 1u );
    EXPECT_EQ( Merge( second, first ).hopBudget, 3u );

    Message<EventCorrelation> wide;
    wide.descendants = 0xFFFFFFFF;
    wide.hopBudget = 0xFFFFFFFF;
    Message<EventCorrelation> narrow;
    narrow.descendants = 2;
    narrow.hopBudget = 4;
    EXPECT_EQ( Merge( wide, narrow ).descendants, 1u );
    EXPECT_EQ( Merge( wide, narrow ).hopBudget, 4u );
}

}  // namespace

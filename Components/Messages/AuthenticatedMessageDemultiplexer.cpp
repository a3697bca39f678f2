// AuthenticatedMessageDemultiplexer.cpp - verification and dispatch of signed singles and pairs.

#include "Messages/AuthenticatedMessageDemultiplexer.h"

#include "Messages/SignedPair.h"

namespace {

// The label at the front of a labelled block's content, and the body after it.
SplitRange<std::uint8_t const*> ReadInnerLabel( LabeledBlock const& block,
                                                SimpleMessageLabel& label ) {
    SplitRange<std::uint8_t const*> in( block.Data() );
    in.Advance( block.LengthSize() );
    return in >> label;
}

}  // namespace

void AuthenticatedMessageDemultiplexer::VerifyAndDemultiplexSingle( AuthenticatedBlock const& block,
                                                                    MessageEndpoint& endpoint,
                                                                    StopInterface* stop ) const {
    if ( VerifyBlockWithLogging( block, m_verifier ) ) {
        DemultiplexVerifiedSingle( block, endpoint, stop );
    }
}

void AuthenticatedMessageDemultiplexer::DemultiplexVerifiedSingle( AuthenticatedBlock const& block,
                                                                   MessageEndpoint& endpoint,
                                                                   StopInterface* stop ) const {
    AuthenticatedContext const context( MessageDemultiplexerPassThrough{ endpoint, stop }, block );
    SimpleMessageLabel label;
    SplitRange<std::uint8_t const*> const body = ReadInnerLabel( block.Block(), label );
    DemultiplexSingle( label, body.Aft(), context );
}

void AuthenticatedMessageDemultiplexer::VerifyAndDemultiplexPair(
    std::pair<LabeledBlock, AuthenticatedBlock> const& pair,
    MessageEndpoint& endpoint,
    StopInterface* stop ) const {
    // Only the signed part is covered by the token: relays write the clear part anew.
    if ( VerifyBlockWithLogging( pair.second, m_verifier ) ) {
        DemultiplexVerifiedPair( pair, endpoint, stop );
    }
}

void AuthenticatedMessageDemultiplexer::DemultiplexVerifiedPair(
    std::pair<LabeledBlock, AuthenticatedBlock> const& pair,
    MessageEndpoint& endpoint,
    StopInterface* stop ) const {
    AuthenticatedContext const context( MessageDemultiplexerPassThrough{ endpoint, stop },
                                        pair.second );
    LabelPair labels;
    SplitRange<std::uint8_t const*> const clearBody = ReadInnerLabel( pair.first, labels.first );
    SplitRange<std::uint8_t const*> const signedBody =
        ReadInnerLabel( pair.second.Block(), labels.second );
    DemultiplexPair( labels, clearBody.Aft(), signedBody.Aft(), context );
}

void ConnectToUpstreamDemultiplexer( MessageDemultiplexer& demultiplexer,
                                     HypothesisProtocol_1 const& protocol,
                                     MessageIntent const& intent,
                                     AuthenticatedMessageDemultiplexer& authenticated ) {
    demultiplexer.InstallHandler<HypothesisProtocol_1, AuthenticatedBlock>(
        protocol, intent,
        [&authenticated]( AuthenticatedBlock const& block, MessageEndpoint& endpoint,
                          StopInterface* stop ) {
            authenticated.VerifyAndDemultiplexSingle( block, endpoint, stop );
        } );
    demultiplexer.InstallHandler<HypothesisProtocol_1, std::pair<LabeledBlock, AuthenticatedBlock>>(
        protocol, intent,
        [&authenticated]( std::pair<LabeledBlock, AuthenticatedBlock> const& pair,
                          MessageEndpoint& endpoint, StopInterface* stop ) {
            authenticated.VerifyAndDemultiplexPair( pair, endpoint, stop );
        } );
}

// AuthenticatedMessageDemultiplexer.h - dispatch of signed messages: the token is checked first,
// then the inner labels pick the handler of a signed single or of a clear and signed pair.

#pragma once

#include <functional>
#include <map>
#include <memory>
#include <utility>

#include "Messages/LabeledBlock.h"
#include "Messages/MessageDemultiplexer.h"
#include "Messages/VerifyBlock.h"

// What a plain handler receives besides its message.
struct MessageDemultiplexerPassThrough {
    MessageEndpoint& endpoint;
    StopInterface* stop = nullptr;
};

// The pass-through fields and the verified block. The block belongs to the dispatch call: a
// handler that keeps or relays the signed message copies it.
template <typename PassThrough>
struct WithAuthenticatedBlock : PassThrough {
    WithAuthenticatedBlock( PassThrough const& passThrough, AuthenticatedBlock const& verified )
        : PassThrough( passThrough ), block( verified ) {}

    AuthenticatedBlock const& block;
};

// Two tables of handlers: signed singles by their label, and pairs by the clear label and the
// signed label. Labels match by version and code only. Installing under a present key replaces
// the handler; tables are filled before messages flow and only read afterwards, from any number
// of threads.
template <typename Context>
class SimpleMessageDemultiplexer {
public:
    using SingleHandler = std::function<void( Range<std::uint8_t const*>, Context const& )>;
    using PairHandler = std::function<void(
        Range<std::uint8_t const*>, Range<std::uint8_t const*>, Context const& )>;
    using LabelPair = std::pair<SimpleMessageLabel, SimpleMessageLabel>;

    template <typename T>
    using TypedSingleHandler = std::function<void( T const&, Context const& )>;
    template <typename C, typename S>
    using TypedPairHandler = std::function<void( C const&, S const&, Context const& )>;

    // Decodes a signed single, which must fill its body exactly (InputRangeTooBig otherwise).
    template <typename P, typename T>
    class OneParameterBinding {
    public:
        OneParameterBinding( P const& protocol, TypedSingleHandler<T> handler )
            : m_protocol( protocol ), m_handler( std::move( handler ) ) {}

        void operator()( Range<std::uint8_t const*> body, Context const& context ) const {
            T message;
            DecodeWhole( body, m_protocol, message );
            m_handler( message, context );
        }

    private:
        P m_protocol;
        TypedSingleHandler<T> m_handler;
    };

    // Decodes the clear and the signed part, each of which must fill its body exactly.
    template <typename P, typename C, typename S>
    class TwoParameterBinding {
    public:
        TwoParameterBinding( P const& protocol, TypedPairHandler<C, S> handler )
            : m_protocol( protocol ), m_handler( std::move( handler ) ) {}

        void operator()( Range<std::uint8_t const*> clearBody,
                         Range<std::uint8_t const*> signedBody,
                         Context const& context ) const {
            C clear;
            DecodeWhole( clearBody, m_protocol, clear );
            S signedPart;
            DecodeWhole( signedBody, m_protocol, signedPart );
            m_handler( clear, signedPart, context );
        }

    private:
        P m_protocol;
        TypedPairHandler<C, S> m_handler;
    };

    virtual ~SimpleMessageDemultiplexer() = default;

    template <typename P, typename T>
    void InstallHandler( P const& protocol,
                         MessageIntent const& intent,
                         TypedSingleHandler<T> handler ) {
        m_single[SimpleMessageLabel( 1, NameOf<T>(), intent )] =
            std::make_shared<SingleHandler const>(
                OneParameterBinding<P, T>( protocol, std::move( handler ) ) );
    }

    template <typename P, typename C, typename S>
    void InstallHandler( P const& protocol,
                         MessageIntent const& clearIntent,
                         MessageIntent const& signedIntent,
                         TypedPairHandler<C, S> handler ) {
        LabelPair const key( SimpleMessageLabel( 1, NameOf<C>(), clearIntent ),
                             SimpleMessageLabel( 1, NameOf<S>(), signedIntent ) );
        m_pairs[key] = std::make_shared<PairHandler const>(
            TwoParameterBinding<P, C, S>( protocol, std::move( handler ) ) );
    }

    // False when no handler is installed under the label (or labels).
    bool DemultiplexSingle( SimpleMessageLabel const& label,
                            Range<std::uint8_t const*> body,
                            Context const& context ) const {
        auto const found = m_single.find( label );
        if ( found == m_single.end() ) {
            return false;
        }
        std::shared_ptr<SingleHandler const> const handler = found->second;
        ( *handler )( body, context );
        return true;
    }

    bool DemultiplexPair( LabelPair const& labels,
                          Range<std::uint8_t const*> clearBody,
                          Range<std::uint8_t const*> signedBody,
                          Context const& context ) const {
        auto const found = m_pairs.find( labels );
        if ( found == m_pairs.end() ) {
            return false;
        }
        std::shared_ptr<PairHandler const> const handler = found->second;
        ( *handler )( clearBody, signedBody, context );
        return true;
    }

private:
    template <typename P, typename T>
    static void DecodeWhole( Range<std::uint8_t const*> body, P const& protocol, T& message ) {
        SplitRange<std::uint8_t const*> const rest =
            FieldOperator<P, T>::Read( SplitRange<std::uint8_t const*>( body ), protocol, message );
        if ( !rest.Aft().empty() ) {
            throw InputRangeTooBig();
        }
    }

    std::map<SimpleMessageLabel, std::shared_ptr<SingleHandler const>> m_single;
    std::map<LabelPair, std::shared_ptr<PairHandler const>> m_pairs;
};

using AuthenticatedContext = WithAuthenticatedBlock<MessageDemultiplexerPassThrough>;

// Checks each signed message's token with the caching verifier before any inner label is read;
// a message that fails is logged and dropped and its connection stays open. A verified message
// without an entry is dropped silently. Reader and handler exceptions pass to the connection.
class AuthenticatedMessageDemultiplexer : public SimpleMessageDemultiplexer<AuthenticatedContext> {
public:
    // Not owned; null lets no signed message through.
    explicit AuthenticatedMessageDemultiplexer( MutexGuarded<CachingSignatureVerifier>* verifier )
        : m_verifier( verifier ) {}

    void VerifyAndDemultiplexSingle( AuthenticatedBlock const& block,
                                     MessageEndpoint& endpoint,
                                     StopInterface* stop ) const;
    void VerifyAndDemultiplexPair( std::pair<LabeledBlock, AuthenticatedBlock> const& pair,
                                   MessageEndpoint& endpoint,
                                   StopInterface* stop ) const;

    // The steps after a successful check: read the inner labels and call the handler found.
    void DemultiplexVerifiedSingle( AuthenticatedBlock const& block,
                                    MessageEndpoint& endpoint,
                                    StopInterface* stop ) const;
    void DemultiplexVerifiedPair( std::pair<LabeledBlock, AuthenticatedBlock> const& pair,
                                  MessageEndpoint& endpoint,
                                  StopInterface* stop ) const;

private:
    MutexGuarded<CachingSignatureVerifier>* m_verifier;
};

// Installs the two signed entries, a single and a pair under the intent, that hand signed
// messages to the authenticated demultiplexer, which must outlive the plain one.
void ConnectToUpstreamDemultiplexer( MessageDemultiplexer& demultiplexer,
                                     HypothesisProtocol_1 const& protocol,
                                     MessageIntent const& intent,
                                     AuthenticatedMessageDemultiplexer& authenticated );

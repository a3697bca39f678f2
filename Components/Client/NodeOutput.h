// NodeOutput.h - the agent's output of message processing: messages to the server as reports and
// control messages to the forward peer only, each logged and shown to an optional listener.

#pragma once

#include <string>
#include <utility>

#include "Client/Questions/MessageLogLines.h"
#include "Foundation/LogStream.h"
#include "Messages/HypothesisProtocol.h"
#include "Messages/MessageIntents.h"
#include "Messages/PortableTypeNames.h"
#include "Topology/Topology.h"

// Told of every message the node output sends, with the road it takes; tests and diagnostics
// listen here.
class NodeOutputListener {
public:
    enum class Road { Report, ControlToPeer };

    virtual ~NodeOutputListener() = default;
    virtual void Sent( Road road, std::string const& typeName ) = 0;
};

// Used from the threads of message processing; the topology takes care of its own locking.
class NodeOutput {
public:
    explicit NodeOutput( Topology& topology ) : m_topology( topology ) {}

    // Not owned; null for none.
    void SetListener( NodeOutputListener* listener ) { m_listener = listener; }

    template <typename T>
    void SendReport( T const& message ) {
        KORVEL_LOG( 40, "Reporting " << message );
        Tell( NodeOutputListener::Road::Report, NameOf<T>() );
        m_topology.SendReport( m_protocol, IntendedForHypothesisReporting(), message );
    }

    // noPeer is set when the topology dropped the message instead of queueing it for a peer.
    template <typename T>
    void SendControlToPeerOnly( T const& message, bool& noPeer, bool backward ) {
        KORVEL_LOG( 40, "Sending control TO PEER ONLY" << message );
        Tell( NodeOutputListener::Road::ControlToPeer, NameOf<T>() );
        m_topology.SendControl( m_protocol, IntendedForClientControl(), message, false, &noPeer,
                                backward );
    }

    // Hypotheses travel along the chain under their own intent, towards the forward peer.
    template <typename T>
    void SendHypothesisToPeerOnly( Message<T> const& message ) {
        Tell( NodeOutputListener::Road::ControlToPeer, NameOf<Message<T>>() );
        m_topology.SendControl( m_protocol, IntendedForHypothesisTesting(), message, false,
                                nullptr, false );
    }

    // A signed pair relayed along the chain: the clear part as it is now (its time-to-live
    // perhaps lowered) and the block exactly as it arrived, so the server's signature still holds.
    template <typename C, typename S>
    void SendControlBlockToPeerOnly( std::pair<C, S> const& pair,
                                     AuthenticatedBlock const& block,
                                     bool& noPeer,
                                     bool backward ) {
        KORVEL_LOG( 40,
                    "Sending authenticated block to control address to peer only" << std::endl );
        Tell( NodeOutputListener::Road::ControlToPeer,
              NameOf<std::pair<LabeledBlock, AuthenticatedBlock>>() );
        m_topology.SendSignedPair(
            IntendedForVerificationFromServer(),
            SignedPairRelay<C>( LabeledField<HypothesisProtocol_1, C>{ IntendedForClientControl(),
                                                                       m_protocol, pair.first },
                                DataReferenceWrapper<AuthenticatedBlock const>{ block } ),
            false, &noPeer, backward );
    }

private:
    void Tell( NodeOutputListener::Road road, RegisteredNameBase const& name ) {
        if ( m_listener != nullptr ) {
            m_listener->Sent( road, name.Name() );
        }
    }

    Topology& m_topology;
    HypothesisProtocol_1 m_protocol;
    NodeOutputListener* m_listener = nullptr;
};

// RegistrationReply.h - the messages of one reply to an agent: single sends and the consolidated
// batch of framed datagrams, with signed pairs written from kept blocks.

#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "Foundation/Exceptions.h"
#include "Foundation/LogStream.h"
#include "Foundation/Range.h"
#include "Messages/LabeledBlock.h"
#include "Messages/MessageIntents.h"
#include "Messages/MessageLabel.h"
#include "Messages/PortableTypeNames.h"
#include "Network/DatagramFraming.h"
#include "Network/DatagramLimits.h"
#include "Network/MessageEndpoint.h"
#include "Server/Registration/RegistrationSupport.h"
#include "Topology/MessageSender.h"

// A signed pair as the server sends it: the clear part as a labelled message with its length,
// then the kept block unchanged; the datagram is labelled as the pair of a labelled block and an
// authenticated block.
template <typename C>
struct SignedPairReply {
    C const& clear;
    KeptSignedBlock const& block;
};

// The messages of one registration reply to one endpoint, made on the replying thread and used
// by it alone. Add packs datagrams, each behind a 16-bit length in the machine's order, into one
// buffer of two datagrams' worth and sends it without acknowledgements as soon as it holds more
// than one datagram's worth; Flush sends the rest. With packet consolidation off each message
// goes out at once as a datagram of its own. Labels carry this server's address pair (read once)
// and the endpoint's destination pair.
class RegistrationReply {
public:
    static constexpr std::size_t BUFFER_SIZE = 2 * std::size_t( MAX_DATAGRAM_ON_STREAM_SIZE );

    RegistrationReply( MessageSender& sender, MessageEndpoint& endpoint );

    RegistrationReply( RegistrationReply const& ) = delete;
    RegistrationReply& operator=( RegistrationReply const& ) = delete;

    // A message that cannot be written is logged ("Failed to create message to send: ", level 20)
    // and left out; one above the datagram limit throws StreamDatagramTooBig. Send failures
    // propagate.
    template <typename T>
    void Add( MessageIntent const& intent, T const& message ) {
        Append( [this, &intent, &message]( SplitRange<std::uint8_t*> out ) {
            return WriteDatagram( out, intent, message );
        } );
    }

    template <typename C>
    void AddSignedPair( C const& clear, KeptSignedBlock const& block ) {
        Append( [this, &clear, &block]( SplitRange<std::uint8_t*> out ) {
            return WriteDatagram( out, SignedPairReply<C>{ clear, block } );
        } );
    }

    // One message sent at once, as MessageSender::Send sends it; every failure propagates.
    template <typename T>
    void SendNow( MessageIntent const& intent, T const& message ) {
        std::array<std::uint8_t, MAX_DATAGRAM_ON_STREAM_SIZE> buffer;
        SplitRange<std::uint8_t*> const out = WriteDatagram( Whole( buffer ), intent, message );
        m_sender.Send( Range<std::uint8_t const*>( out.Fore() ), m_endpoint );
    }

    template <typename C>
    void SendSignedPairNow( C const& clear, KeptSignedBlock const& block ) {
        std::array<std::uint8_t, MAX_DATAGRAM_ON_STREAM_SIZE> buffer;
        SplitRange<std::uint8_t*> const out =
            WriteDatagram( Whole( buffer ), SignedPairReply<C>{ clear, block } );
        m_sender.Send( Range<std::uint8_t const*>( out.Fore() ), m_endpoint );
    }

    // Sends what is packed (nothing when empty) and starts the buffer again.
    void Flush();
    // Forgets what is packed, as a stop does.
    void Drop();

    std::size_t PendingBytes() const { return m_fill.Fore().size(); }

    MessageEndpoint& Endpoint() const { return m_endpoint; }

private:
    // The batch buffer, made on the first Add: single sends need none.
    void Allocate();

    template <std::size_t N>
    static SplitRange<std::uint8_t*> Whole( std::array<std::uint8_t, N>& buffer ) {
        return SplitRange<std::uint8_t*>(
            Range<std::uint8_t*>( buffer.data(), buffer.data() + buffer.size() ) );
    }

    // The label of a datagram of the type under the intent. Every label of a reply carries the
    // same address pairs, so the octets of the last one are kept and copied while the type and
    // intent stay the same, as they do along a peer list.
    SplitRange<std::uint8_t*> WriteLabel( SplitRange<std::uint8_t*> out,
                                          RegisteredName<PortableTypeNameNamespace> const& type,
                                          MessageIntent const& intent ) const;

    template <typename T>
    SplitRange<std::uint8_t*> WriteDatagram( SplitRange<std::uint8_t*> out,
                                             MessageIntent const& intent,
                                             T const& message ) const {
        out = WriteLabel( out, NameOf<T>(), intent );
        return FieldOperator<HypothesisProtocol_1, T>::Write( out, HypothesisProtocol_1(), message );
    }

    template <typename C>
    SplitRange<std::uint8_t*> WriteDatagram( SplitRange<std::uint8_t*> out,
                                             SignedPairReply<C> const& pair ) const {
        out = WriteLabel( out, NameOf<std::pair<LabeledBlock, AuthenticatedBlock>>(),
                          IntendedForVerificationFromServer() );
        out = WriteLabeledMessageWithLength( out, HypothesisProtocol_1(), IntendedForClientControl(),
                                             pair.clear );
        return FieldOperator<HypothesisProtocol_1, KeptSignedBlock>::Write(
            out, HypothesisProtocol_1(), pair.block );
    }

    // Writes one datagram with write(range) and answers the octets written; an overflow of the
    // datagram limit is StreamDatagramTooBig, any other failure is logged and gives no octets.
    template <typename Write>
    static std::size_t Build( Write const& write, SplitRange<std::uint8_t*> body ) {
        try {
            return write( body ).Fore().size() - body.Fore().size();
        } catch ( OutputRangeTooSmall const& ) {
            throw StreamDatagramTooBig();
        } catch ( ... ) {
            KORVEL_LOG( 20, "Failed to create message to send: " << WhatOfCaughtException() );
            return 0;
        }
    }

    template <typename Write>
    void Append( Write const& write ) {
        if ( m_consolidationOff ) {
            std::array<std::uint8_t, MAX_DATAGRAM_ON_STREAM_SIZE> buffer;
            SplitRange<std::uint8_t*> const body = Whole( buffer );
            std::size_t const n = Build( write, body );
            if ( n != 0 ) {
                m_sender.Send( Range<std::uint8_t const*>( buffer.data(), buffer.data() + n ),
                               m_endpoint );
            }
            return;
        }
        if ( m_buffer == nullptr ) {
            Allocate();
        }
        // A record that might not fit goes after the records so far have been sent.
        if ( m_fill.Aft().size() < 2 + std::size_t( MAX_DATAGRAM_ON_STREAM_SIZE ) ) {
            Flush();
        }
        std::uint8_t* const start = m_fill.Split();
        SplitRange<std::uint8_t*> const body(
            Range<std::uint8_t*>( start + 2, start + 2 + MAX_DATAGRAM_ON_STREAM_SIZE ) );
        std::size_t const n = Build( write, body );
        if ( n == 0 ) {
            return;
        }
        std::uint16_t const length = static_cast<std::uint16_t>( n );
        std::memcpy( start, &length, 2 );
        m_fill.Advance( 2 + n );
        if ( m_fill.Fore().size() > MAX_DATAGRAM_ON_STREAM_SIZE ) {
            Flush();
        }
    }

    MessageSender& m_sender;
    MessageEndpoint& m_endpoint;
    ClientAddress const m_source;
    bool const m_consolidationOff;
    std::unique_ptr<std::uint8_t[]> m_buffer;
    SplitRange<std::uint8_t*> m_fill;
    mutable SimpleMessageLabel m_labelKey;
    mutable std::size_t m_labelSize = 0;
    mutable std::array<std::uint8_t, 256> m_labelOctets;
};

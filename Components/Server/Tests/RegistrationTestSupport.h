// RegistrationTestSupport.h - what registration tests read replies with: an endpoint that keeps
// what is sent on it, and the datagrams of a reply decoded with the system's codecs.

#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Cryptosystem/Authentication.h"
#include "Cryptosystem/HashAlgorithms.h"
#include "Cryptosystem/Keys.h"
#include "Messages/ActionMessage.h"
#include "Messages/ContentMessages.h"
#include "Messages/Evidence.h"
#include "Messages/HypothesisVolumeControls.h"
#include "Messages/LabeledBlock.h"
#include "Messages/MessageIntents.h"
#include "Messages/MessageLabel.h"
#include "Messages/PortableTypeNames.h"
#include "Messages/RingMessages.h"
#include "Messages/SignedPair.h"
#include "Network/DatagramLimits.h"
#include "Network/MessageEndpoint.h"
#include "Network/SocketAddress.h"
#include "Server/Registration/RegistrationSupport.h"
#include "Server/Strings/PerSensorStringCache.h"
#include "Server/Tests/FramedDatagrams.h"

using Bytes = std::vector<std::uint8_t>;

// A datagram as an agent sends it: the label of T under the intent, then the message.
template <typename T>
Bytes LabelledDatagram( MessageIntent const& intent, T const& message ) {
    Bytes buffer( MAX_DATAGRAM_ON_STREAM_SIZE );
    SplitRange<std::uint8_t*> out = SplitRange<std::uint8_t*>( AllAsArray( buffer ) )
                                    << MessageLabel( SimpleMessageLabel( 1, NameOf<T>(), intent ) );
    out = FieldOperator<HypothesisProtocol_1, T>::Write( out, HypothesisProtocol_1(), message );
    buffer.resize( out.Fore().size() );
    return buffer;
}

// An endpoint whose sends are kept in order, each write as one chunk; a connection from the given
// peer, seen at the given NAT address.
class ReplyEndpoint : public MessageEndpoint {
public:
    ReplyEndpoint() = default;

    explicit ReplyEndpoint( ClientAddress const& peer ) {
        m_sendAddress = peer;
        m_destinationAddress = peer;
    }

    void Send( Range<std::uint8_t const*> data ) override {
        std::lock_guard<std::mutex> lock( m_mutex );
        m_chunks.emplace_back( data.begin(), data.end() );
    }

    void Shutdown() override {
        std::lock_guard<std::mutex> lock( m_mutex );
        ++m_shutdowns;
    }

    std::shared_ptr<MessageEndpoint> GetSharedEndpoint() override { return nullptr; }

    std::vector<Bytes> Chunks() const {
        std::lock_guard<std::mutex> lock( m_mutex );
        return m_chunks;
    }

    unsigned Shutdowns() const {
        std::lock_guard<std::mutex> lock( m_mutex );
        return m_shutdowns;
    }

    // The datagrams of the stream written so far (2-octet big-endian length, then the datagram).
    std::vector<Bytes> Datagrams() const {
        Bytes stream;
        for ( Bytes const& chunk : Chunks() ) {
            stream.insert( stream.end(), chunk.begin(), chunk.end() );
        }
        return FramedDatagrams( stream );
    }

    void Clear() {
        std::lock_guard<std::mutex> lock( m_mutex );
        m_chunks.clear();
        m_shutdowns = 0;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Bytes> m_chunks;
    unsigned m_shutdowns = 0;
};

// The label of a datagram and the rest after it.
// The signed part of a block, after its token was checked with the key.
template <typename T>
T VerifiedMessage( AuthenticatedBlock const& block, PublicKey const& key ) {
    Owned<AuthenticationVerifier*, DisposeByDeleting> const verifier(
        key.NewVerifier( GetProtocol314Hash() ) );
    Verify( block, *verifier );
    T message;
    ParseLabeledBlock( block.Block(), message );
    return message;
}

// A loopback address 127.0.0.d.
// Notes the hashes first .. first + count - 1 as missing in a sensor's string cache, which notes
// them only once loaded (before, the texts may still be in its file).
inline void NoticeMissingStrings( PerSensorStringCache& cache, unsigned first, unsigned count ) {
    cache.LoadIfNeeded();
    for ( unsigned how = first; how < first + count; ++how ) {
        cache.NoticeMissingString( how );
    }
}

inline SocketAddress IP4( unsigned char d, unsigned short port = 17472 ) {
    return Posix::MakeIP4SocketAddress( 127, 0, 0, d, port );
}

inline std::pair<MessageLabel, SplitRange<std::uint8_t const*>> SplitLabel( Bytes const& datagram ) {
    SplitRange<std::uint8_t const*> in( AllAsArray( datagram ) );
    MessageLabel label;
    in = in >> label;
    return { label, in };
}

template <typename T>
SimpleMessageLabel LabelOf( MessageIntent const& intent ) {
    return SimpleMessageLabel( 1, NameOf<T>(), intent );
}

// A short name for each kind of datagram a registration reply holds; "?" for any other.
inline std::string KindOf( Bytes const& datagram ) {
    auto [label, in] = SplitLabel( datagram );
    MessageIntent const& control = IntendedForClientControl();
    if ( label.label == LabelOf<AddNetConfigMessage>( control ) ) {
        return "AddNetConfig";
    }
    if ( label.label == LabelOf<EndNetConfigMessage>( control ) ) {
        return "EndNetConfig";
    }
    if ( label.label ==
         LabelOf<std::pair<ClientSettingMessageClear, ClientSettingMessageSigned>>( control ) ) {
        return "UnsignedSetting";
    }
    if ( !( label.label == LabelOf<std::pair<LabeledBlock, AuthenticatedBlock>>(
                               IntendedForVerificationFromServer() ) ) ) {
        return "?";
    }
    LabeledBlock clear;
    FieldOperator<HypothesisProtocol_1, LabeledBlock>::Read( in, HypothesisProtocol_1(), clear );
    SplitRange<std::uint8_t const*> inner( clear.Data() );
    inner.Advance( clear.LengthSize() );
    SimpleMessageLabel clearLabel;
    inner = inner >> clearLabel;
    if ( clearLabel == LabelOf<ClientSettingMessageClear>( control ) ) {
        return "Signed:Setting";
    }
    if ( clearLabel == LabelOf<AutoUpdateMessageClear>( control ) ) {
        return "Signed:AutoUpdate";
    }
    if ( clearLabel == LabelOf<ActionMessageClear>( control ) ) {
        return "Signed:Action";
    }
    if ( clearLabel == LabelOf<ValueThresholdMessageClear>( control ) ) {
        return "Signed:ValueThreshold";
    }
    if ( clearLabel == LabelOf<EventValueMessageClear>( control ) ) {
        return "Signed:EventValue";
    }
    return "Signed:?";
}

inline std::vector<std::string> KindsOf( std::vector<Bytes> const& datagrams ) {
    std::vector<std::string> kinds;
    for ( Bytes const& datagram : datagrams ) {
        kinds.push_back( KindOf( datagram ) );
    }
    return kinds;
}

template <typename T>
T DecodePlain( Bytes const& datagram ) {
    auto [label, in] = SplitLabel( datagram );
    T message;
    FieldOperator<HypothesisProtocol_1, T>::Read( in, HypothesisProtocol_1(), message );
    return message;
}

// The clear part and the signed block of a signed-pair datagram.
template <typename C>
std::pair<C, AuthenticatedBlock> DecodeSignedPair( Bytes const& datagram ) {
    auto [label, in] = SplitLabel( datagram );
    LabeledBlock clearBlock;
    in = FieldOperator<HypothesisProtocol_1, LabeledBlock>::Read( in, HypothesisProtocol_1(),
                                                                  clearBlock );
    C clear;
    ParseLabeledBlock( clearBlock, clear );
    AuthenticatedBlock block;
    in = FieldOperator<HypothesisProtocol_1, AuthenticatedBlock>::Read( in, HypothesisProtocol_1(),
                                                                        block );
    if ( !in.Aft().empty() ) {
        throw InputRangeTooBig();
    }
    return { clear, block };
}

// Reads framed datagrams from a connected socket until the peer closes it (at most 30 s).
inline std::vector<Bytes> ReadDatagramsUntilClosed( int fd ) {
    Bytes stream;
    std::uint8_t buffer[65536];
    for ( int waited = 0; waited < 300; ) {
        pollfd descriptor{ fd, POLLIN, 0 };
        if ( ::poll( &descriptor, 1, 100 ) <= 0 ) {
            ++waited;
            continue;
        }
        ssize_t const n = ::recv( fd, buffer, sizeof buffer, 0 );
        if ( n <= 0 ) {
            break;
        }
        stream.insert( stream.end(), buffer, buffer + n );
    }
    return FramedDatagrams( stream );
}

// SymmetricCipherPipe.h - the symmetric-cipher envelope protocol on a stream: key schedule,
// sending state and endpoint, receiving pipe and the recogniser for accepted connections.
//
// The key comes from a public key every agent holds, so this framing hides nothing from a
// holder of that key and proves nothing about the sender; only TLS protects traffic.

#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Cryptosystem/SymmetricCipher.h"
#include "Cryptosystem/SymmetricKey.h"
#include "Foundation/Owned.h"
#include "Foundation/Range.h"
#include "Network/ChainedMessageEndpoint.h"
#include "Network/ProtocolDescriptor.h"
#include "Network/StreamPump.h"

class Decryptor;
class Encryptor;
class Mutex;
class PublicKey;
class StopInterface;
class ThreadModel;

// The first key-length bytes of the SHA-512 fingerprint of the key's SubjectPublicKeyInfo.
SymmetricKey DeriveSymmetricKey( PublicKey const& key, SymmetricCipher::Cipher cipher );

namespace SymmetricCipherWire {
// The largest envelope a receiver accepts.
constexpr std::uint32_t MAX_ENVELOPE_SIZE = 0x20000;
}  // namespace SymmetricCipherWire

class SymmetricCipherEndpoint : public ChainedMessageEndpoint {
public:
    // The sending half of one connection, shared by all its endpoint objects: envelopes of
    // concurrent senders never interleave and the identifier goes out once.
    class State {
    public:
        State( ThreadModel& threadModel, SymmetricKey const& key );
        ~State();
        State( State const& ) = delete;
        State& operator=( State const& ) = delete;

        void Send( Range<std::uint8_t const*> clear, MessageEndpoint& plain );

    private:
        Owned<Mutex*, DisposeByDeleting> m_mutex;
        SymmetricKey m_key;
        Owned<Encryptor*, DisposeByDeleting> m_encryptor;
        bool m_headerSent = false;
        std::vector<std::uint8_t> m_buffer;
    };

    SymmetricCipherEndpoint( std::shared_ptr<State> state, std::shared_ptr<MessageEndpoint> inner );
    // The inner endpoint outlives this one (the temporary endpoint of one delivery).
    SymmetricCipherEndpoint( std::shared_ptr<State> state, MessageEndpoint& inner );
    ~SymmetricCipherEndpoint() override;

    void Send( Range<std::uint8_t const*> data ) override;
    std::shared_ptr<MessageEndpoint> GetSharedEndpoint() override;

private:
    std::shared_ptr<State> m_state;
    std::shared_ptr<MessageEndpoint> m_sharedInner;
};

// Parses and opens envelopes delivered by a pump and hands the clear bytes to the inner stream,
// with an endpoint that wraps replies the same way. Failures leave Receive as exceptions, so
// the pump ends the connection; nothing unverified reaches the inner stream.
class SymmetricCipherPipe : public StreamPump::Stream {
public:
    SymmetricCipherPipe( SymmetricKey const& key,
                         std::shared_ptr<StreamPump::Stream> inner,
                         std::shared_ptr<SymmetricCipherEndpoint::State> state );
    ~SymmetricCipherPipe() override;

    int Receive( Range<std::uint8_t const*> encoded,
                 MessageEndpoint& plain,
                 StopInterface* stop ) override;

private:
    enum ReceiveState { READING_IDENTIFIER = 0, READING_SIZE = 1, READING_BODY = 2, CLOSED = 3 };

    Range<std::uint8_t const*> ReceiveHeader( Range<std::uint8_t const*> data );
    Range<std::uint8_t const*> ReceiveSize( Range<std::uint8_t const*> data );
    Range<std::uint8_t const*> ReceiveBody( Range<std::uint8_t const*> data,
                                            MessageEndpoint& plain,
                                            StopInterface* stop );
    // Copies what the item still lacks; true once it is complete.
    bool Fill( Range<std::uint8_t const*>& data );

    SymmetricKey m_key;
    std::shared_ptr<StreamPump::Stream> m_inner;
    std::shared_ptr<SymmetricCipherEndpoint::State> m_state;
    Owned<Decryptor*, DisposeByDeleting> m_decryptor;
    ReceiveState m_receiveState = READING_IDENTIFIER;
    std::size_t m_received = 0;
    std::vector<std::uint8_t> m_item;
    std::uint32_t m_bodySize = 0;
};

// Recognises FF FC and gives each accepted connection its own pipe and sending state.
class SymmetricCipherProtocolDescriptor : public ProtocolDescriptor {
public:
    SymmetricCipherProtocolDescriptor( ThreadModel& threadModel, SymmetricKey const& key );
    ~SymmetricCipherProtocolDescriptor() override;

    unsigned RequiredBytes() override { return 2; }

    bool HeaderMatches( Range<std::uint8_t const*> data ) override;
    std::shared_ptr<StreamPump::Stream> GetStream(
        std::shared_ptr<StreamPump::Stream> inner ) override;

private:
    ThreadModel& m_threadModel;
    SymmetricKey m_key;
};

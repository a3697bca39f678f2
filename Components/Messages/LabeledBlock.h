// LabeledBlock.h - labelled messages kept whole as bytes, with or without their authentication
// token, and the carried protocol-buffer message.

#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "Cryptosystem/Authentication.h"
#include "Foundation/Range.h"
#include "Messages/HypothesisProtocol.h"
#include "Messages/MessageLabel.h"

// One labelled message: its 4-octet big-endian length, its simple label, its body. The bytes
// are held in place (no allocation) and never exceed MAX_DATAGRAM_ON_STREAM_SIZE.
class LabeledBlock {
public:
    static constexpr std::size_t kCapacity = 65536;

    LabeledBlock() = default;
    explicit LabeledBlock( Range<std::uint8_t const*> octets );
    LabeledBlock( LabeledBlock const& other );
    LabeledBlock& operator=( LabeledBlock const& other );

    // An empty range empties the block. Otherwise the first 4 octets must announce exactly the
    // octets after them (a failed check otherwise); more than MAX_DATAGRAM_ON_STREAM_SIZE octets
    // throws OutputRangeTooSmall. The block is unchanged when this throws.
    void SetOctetsWithLength( Range<std::uint8_t const*> octets );

    Range<std::uint8_t const*> Data() const {
        return Range<std::uint8_t const*>( m_octets.data(), m_octets.data() + m_size );
    }

    // 4 while the block holds a message, 0 while empty: where the label begins.
    unsigned LengthSize() const { return m_lengthSize; }

    // Room to build a labelled message in place; SetOctetsWithLength of what was built then
    // takes it without copying.
    Range<std::uint8_t*> Scratch() {
        return Range<std::uint8_t*>( m_octets.data(),
                                     m_octets.data() + MAX_DATAGRAM_ON_STREAM_SIZE );
    }

private:
    std::array<std::uint8_t, kCapacity> m_octets;
    std::size_t m_size = 0;
    unsigned m_lengthSize = 0;
};

// A labelled block and the token made over all of its bytes. Tokens of up to 1,024 octets are
// held in place; longer ones on the heap.
class AuthenticatedBlock {
public:
    static constexpr std::size_t kTokenCapacity = 1024;

    AuthenticatedBlock() = default;
    // The block of a signed message: its labelled message with length, and the creator's token
    // over all of it. A message that does not fit fails as its writer fails.
    template <typename P, typename T>
    AuthenticatedBlock( AuthenticationCreator& creator,
                        P const& protocol,
                        RegisteredName<MessageIntentNamespace> const& intent,
                        T const& message );
    AuthenticatedBlock( AuthenticatedBlock const& other );
    AuthenticatedBlock& operator=( AuthenticatedBlock const& other );

    LabeledBlock const& Block() const { return m_block; }

    LabeledBlock& Block() { return m_block; }

    Range<std::uint8_t const*> Token() const { return m_token; }

    bool TokenIsOnHeap() const { return !m_token.empty() && m_token.begin() == m_tokenHeap.data(); }

    void SetToken( Range<std::uint8_t const*> token );

private:
    void CreateToken( AuthenticationCreator& creator );

    LabeledBlock m_block;
    std::array<std::uint8_t, kTokenCapacity> m_tokenOctets;
    std::vector<std::uint8_t> m_tokenHeap;
    Range<std::uint8_t const*> m_token;
};

// The block's bytes as they are.
template <>
struct FieldOperator<HypothesisProtocol_1, LabeledBlock> {
    static SplitRange<std::uint8_t*> Write( SplitRange<std::uint8_t*> buffer,
                                            HypothesisProtocol_1 const& protocol,
                                            LabeledBlock const& value );
    // A length beyond the input throws InputRangeTooSmall and leaves the target unchanged.
    static SplitRange<std::uint8_t const*> Read( SplitRange<std::uint8_t const*> buffer,
                                                 HypothesisProtocol_1 const& protocol,
                                                 LabeledBlock& value );
};

// The block's bytes, then the token as an octet range with length. The reader replaces the
// target only when both parts were read.
template <>
struct FieldOperator<HypothesisProtocol_1, AuthenticatedBlock> {
    static SplitRange<std::uint8_t*> Write( SplitRange<std::uint8_t*> buffer,
                                            HypothesisProtocol_1 const& protocol,
                                            AuthenticatedBlock const& value );
    static SplitRange<std::uint8_t const*> Read( SplitRange<std::uint8_t const*> buffer,
                                                 HypothesisProtocol_1 const& protocol,
                                                 AuthenticatedBlock& value );
};

// A serialised protocol-buffer message carried as a string.
class Protobuf314Message {
public:
    std::string data;
};

template <>
struct FieldOperator<HypothesisProtocol_1, Protobuf314Message> {
    static SplitRange<std::uint8_t*> Write( SplitRange<std::uint8_t*> buffer,
                                            HypothesisProtocol_1 const& protocol,
                                            Protobuf314Message const& data );
    static SplitRange<std::uint8_t const*> Read( SplitRange<std::uint8_t const*> buffer,
                                                 HypothesisProtocol_1 const& protocol,
                                                 Protobuf314Message& data );
};

// Writes a 4-octet length placeholder, the simple label of T under the intent and T's body,
// then back-fills the length: no message is encoded twice to learn its size.
template <typename P, typename T>
SplitRange<std::uint8_t*> WriteLabeledMessageWithLength(
    SplitRange<std::uint8_t*> out,
    P const& protocol,
    RegisteredName<MessageIntentNamespace> const& intent,
    T const& message ) {
    std::uint8_t* const placeholder = out.Split();
    out = FieldOperator<BigEndian, std::uint32_t>::Write( out, BigEndian( 32 ), 0 );
    std::uint8_t* const start = out.Split();
    out = out << SimpleMessageLabel( 1, NameOf<T>(), intent );
    out = FieldOperator<P, T>::Write( out, protocol, message );
    unsigned const count = Narrow<unsigned>( std::size_t( out.Split() - start ) );
    FieldOperator<BigEndian, std::uint32_t>::Write(
        SplitRange<std::uint8_t*>( placeholder, placeholder, start ), BigEndian( 32 ), count );
    return out;
}

template <typename P, typename T>
AuthenticatedBlock::AuthenticatedBlock( AuthenticationCreator& creator,
                                        P const& protocol,
                                        RegisteredName<MessageIntentNamespace> const& intent,
                                        T const& message ) {
    SplitRange<std::uint8_t*> written = WriteLabeledMessageWithLength(
        SplitRange<std::uint8_t*>( m_block.Scratch() ), protocol, intent, message );
    m_block.SetOctetsWithLength( written.Fore() );
    CreateToken( creator );
}

// Returns when the token authenticates the block's bytes; throws what the verifier throws.
void Verify( AuthenticatedBlock const& block, AuthenticationVerifier& verifier );

// A 4-octet placeholder, the creator's token over data, then the token's length back-filled.
SplitRange<std::uint8_t*> WriteAuthenticationTokenWithLength( SplitRange<std::uint8_t*> out,
                                                              AuthenticationCreator& creator,
                                                              Range<std::uint8_t const*> data );

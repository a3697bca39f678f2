// SymmetricCipherPipe.cpp - the symmetric-cipher envelope protocol.

#include "Network/SymmetricCipherPipe.h"

#include <google/protobuf/io/coded_stream.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "Cryptosystem/Encryptor.h"
#include "Cryptosystem/Keys.h"
#include "Foundation/Exceptions.h"
#include "Foundation/Hex.h"
#include "Foundation/LogStream.h"
#include "Foundation/NumericConversion.h"
#include "Protobuf/DataProtection.pb.h"
#include "Runtime/Cryptosystem.h"
#include "Runtime/Mutex.h"
#include "Runtime/ThreadModel.h"

namespace {

constexpr std::uint8_t IDENTIFIER[2] = { 0xFF, 0xFC };

Range<std::uint8_t const*> BytesOf( std::string const& text ) {
    auto const* p = reinterpret_cast<std::uint8_t const*>( text.data() );
    return Range<std::uint8_t const*>( p, p + text.size() );
}

Range<std::uint8_t const*> KeyBytes( SymmetricKey const& key ) {
    ZeroingData const& bytes = key.GetKey();
    return Range<std::uint8_t const*>( bytes.data(), bytes.data() + bytes.size() );
}

}  // namespace

SymmetricKey DeriveSymmetricKey( PublicKey const& key, SymmetricCipher::Cipher cipher ) {
    OwnedCryptoLibraryString const fingerprint = key.GetFingerprintSHA512();
    std::vector<unsigned char> material = HexDecode( fingerprint->GetString() );
    ZeroingData bytes( material.begin(), material.end() );
    std::fill( material.begin(), material.end(), 0 );
    unsigned const length = KorvelCryptosystem()->GetSymmetricKeyLength( cipher );
    if ( bytes.size() < length ) {
        throw DetailedException( "Not enough key material" );
    }
    return SymmetricKey( Range<std::uint8_t const*>( bytes.data(), bytes.data() + length ) );
}

// ---- sending

SymmetricCipherEndpoint::State::State( ThreadModel& threadModel, SymmetricKey const& key )
    : m_mutex( threadModel.NewMutex( false ) ),
      m_key( key ),
      m_encryptor( KorvelCryptosystem()->NewEncryptor() ) {}

SymmetricCipherEndpoint::State::~State() = default;

void SymmetricCipherEndpoint::State::Send( Range<std::uint8_t const*> clear,
                                           MessageEndpoint& plain ) {
    MutexLock const lock = LockMutex( *m_mutex );
    if ( !m_headerSent ) {
        plain.Send( Range<std::uint8_t const*>( IDENTIFIER, IDENTIFIER + 2 ) );
        m_headerSent = true;
    }
    if ( clear.empty() ) {
        return;
    }
    // A key object encrypts once; each envelope gets a fresh vector.
    SymmetricKey key( KeyBytes( m_key ) );
    m_encryptor->Reset();
    EncryptedData const& encrypted = m_encryptor->Encrypt( key, SymmetricCipher::AES256GCM, clear );

    // The SymmetricEncryptedData encoding (fields 1 to 4 in order), written straight into the
    // send buffer: the cipher text is copied once.
    using google::protobuf::io::CodedOutputStream;
    std::vector<std::uint8_t> const& iv = key.GetIV();
    std::vector<std::uint8_t> const& cipherText = encrypted.GetData();
    std::vector<std::uint8_t> const& tag = encrypted.GetTag();
    auto fieldSize = []( std::size_t length ) {
        return 1 +
               std::size_t( CodedOutputStream::VarintSize32( Narrow<std::uint32_t>( length ) ) ) +
               length;
    };
    std::uint32_t const size = Narrow<std::uint32_t>(
        2 + fieldSize( iv.size() ) + fieldSize( cipherText.size() ) + fieldSize( tag.size() ) );
    m_buffer.resize( std::size_t( size ) + 4 );
    std::uint8_t* out = m_buffer.data();
    *out++ = std::uint8_t( size >> 24 );
    *out++ = std::uint8_t( size >> 16 );
    *out++ = std::uint8_t( size >> 8 );
    *out++ = std::uint8_t( size );
    *out++ = 0x08;  // cipher
    *out++ = std::uint8_t( SymmetricCipher::AES256GCM );
    for ( auto const& [fieldTag, bytes] :
          { std::pair<std::uint8_t, std::vector<std::uint8_t> const*>( 0x12, &iv ),
            std::pair<std::uint8_t, std::vector<std::uint8_t> const*>( 0x1A, &cipherText ),
            std::pair<std::uint8_t, std::vector<std::uint8_t> const*>( 0x22, &tag ) } ) {
        *out++ = fieldTag;
        out = CodedOutputStream::WriteVarint32ToArray( std::uint32_t( bytes->size() ), out );
        if ( !bytes->empty() ) {
            std::memcpy( out, bytes->data(), bytes->size() );
        }
        out += bytes->size();
    }
    if ( out != m_buffer.data() + m_buffer.size() ) {
        throw DetailedException( "Failed to serialize SymmetricCipher envelope" );
    }
    plain.Send( Range<std::uint8_t const*>( m_buffer.data(), m_buffer.data() + m_buffer.size() ) );
}

SymmetricCipherEndpoint::SymmetricCipherEndpoint( std::shared_ptr<State> state,
                                                  std::shared_ptr<MessageEndpoint> inner )
    : ChainedMessageEndpoint( *inner ),
      m_state( std::move( state ) ),
      m_sharedInner( std::move( inner ) ) {}

SymmetricCipherEndpoint::SymmetricCipherEndpoint( std::shared_ptr<State> state,
                                                  MessageEndpoint& inner )
    : ChainedMessageEndpoint( inner ), m_state( std::move( state ) ) {}

SymmetricCipherEndpoint::~SymmetricCipherEndpoint() = default;

void SymmetricCipherEndpoint::Send( Range<std::uint8_t const*> data ) {
    m_state->Send( data, m_inner );
}

std::shared_ptr<MessageEndpoint> SymmetricCipherEndpoint::GetSharedEndpoint() {
    return std::make_shared<SymmetricCipherEndpoint>( m_state, m_inner.GetSharedEndpoint() );
}

// ---- receiving

SymmetricCipherPipe::SymmetricCipherPipe( SymmetricKey const& key,
                                          std::shared_ptr<StreamPump::Stream> inner,
                                          std::shared_ptr<SymmetricCipherEndpoint::State> state )
    : m_key( key ),
      m_inner( std::move( inner ) ),
      m_state( std::move( state ) ),
      m_decryptor( KorvelCryptosystem()->NewDecryptor() ) {}

SymmetricCipherPipe::~SymmetricCipherPipe() = default;

int SymmetricCipherPipe::Receive( Range<std::uint8_t const*> encoded,
                                  MessageEndpoint& plain,
                                  StopInterface* stop ) {
    if ( encoded.empty() ) {
        SymmetricCipherEndpoint endpoint( m_state, plain );
        m_inner->Receive( encoded, endpoint, stop );
        return 1;
    }
    while ( !encoded.empty() ) {
        switch ( m_receiveState ) {
        case READING_IDENTIFIER:
            encoded = ReceiveHeader( encoded );
            break;
        case READING_SIZE:
            encoded = ReceiveSize( encoded );
            break;
        case READING_BODY:
            encoded = ReceiveBody( encoded, plain, stop );
            break;
        case CLOSED:
            return 1;
        }
    }
    return m_receiveState == CLOSED ? 1 : 0;
}

bool SymmetricCipherPipe::Fill( Range<std::uint8_t const*>& data ) {
    std::size_t const count = std::min<std::size_t>( m_item.size() - m_received, data.size() );
    std::memcpy( m_item.data() + m_received, data.begin(), count );
    m_received += count;
    data = Range<std::uint8_t const*>( data.begin() + count, data.end() );
    return m_received == m_item.size();
}

Range<std::uint8_t const*> SymmetricCipherPipe::ReceiveHeader( Range<std::uint8_t const*> data ) {
    // The identifier is not compared: the multiplexer matched it on the accepting side, and the
    // connecting side chose this protocol.
    std::size_t const count = std::min<std::size_t>( 2 - m_received, data.size() );
    m_received += count;
    if ( m_received < 2 ) {
        KORVEL_LOG( 90, "SymmetricCipherPipe::ReceiveHeader: protocolIdentifier incomplete, read "
                            << m_received );
    } else {
        KORVEL_LOG( 90, "SymmetricCipherPipe::ReceiveHeader: Received protocolIdentifier" );
        m_received = 0;
        m_item.assign( 4, 0 );
        m_receiveState = READING_SIZE;
    }
    return Range<std::uint8_t const*>( data.begin() + count, data.end() );
}

Range<std::uint8_t const*> SymmetricCipherPipe::ReceiveSize( Range<std::uint8_t const*> data ) {
    if ( !Fill( data ) ) {
        KORVEL_LOG(
            90, "SymmetricCipherPipe::ReceiveSize: message size incomplete, read " << m_received );
        return data;
    }
    std::uint32_t const size = ( std::uint32_t( m_item[0] ) << 24 ) |
                               ( std::uint32_t( m_item[1] ) << 16 ) |
                               ( std::uint32_t( m_item[2] ) << 8 ) | std::uint32_t( m_item[3] );
    KORVEL_LOG( 90, "SymmetricCipherPipe::ReceiveSize: Received message size: " << size );
    if ( size > SymmetricCipherWire::MAX_ENVELOPE_SIZE ) {
        throw DetailedException( "SymmetricCipher envelope too big" );
    }
    m_received = 0;
    m_bodySize = size;
    m_item.clear();
    m_receiveState = READING_BODY;
    return data;
}

Range<std::uint8_t const*> SymmetricCipherPipe::ReceiveBody( Range<std::uint8_t const*> data,
                                                             MessageEndpoint& plain,
                                                             StopInterface* stop ) {
    Range<std::uint8_t const*> body;
    if ( m_received == 0 && data.size() >= m_bodySize ) {
        // The whole envelope is in this delivery: opened where it lies.
        body = Range<std::uint8_t const*>( data.begin(), data.begin() + m_bodySize );
        data = Range<std::uint8_t const*>( data.begin() + m_bodySize, data.end() );
    } else {
        if ( m_received == 0 ) {
            m_item.resize( m_bodySize );
        }
        if ( !Fill( data ) ) {
            KORVEL_LOG( 90, "SymmetricCipherPipe::ReceiveBody: message body incomplete, read "
                                << m_received );
            return data;
        }
        body = Range<std::uint8_t const*>( m_item.data(), m_item.data() + m_item.size() );
    }
    KORVEL_LOG( 90, "SymmetricCipherPipe::ReceiveBody: Received complete message body" );
    DataProtectionProto::SymmetricEncryptedData envelope;
    if ( !envelope.ParseFromArray( body.begin(), int( body.size() ) ) ) {
        throw DetailedException( "Failed to deserialize SymmetricCipher envelope" );
    }
    SymmetricKey const key( KeyBytes( m_key ), BytesOf( envelope.iv() ) );
    m_decryptor->Reset();
    ZeroingData const& clear =
        m_decryptor->Decrypt( key, SymmetricCipher::AES256GCM, BytesOf( envelope.encrypted() ),
                              BytesOf( envelope.tag() ) );

    SymmetricCipherEndpoint endpoint( m_state, plain );
    int const result = m_inner->Receive(
        Range<std::uint8_t const*>( clear.data(), clear.data() + clear.size() ), endpoint, stop );
    m_received = 0;
    if ( result == 0 ) {
        KORVEL_LOG( 90, "SymmetricCipherPipe::ReceiveBody: continue." );
        m_item.assign( 4, 0 );
        m_receiveState = READING_SIZE;
    } else {
        KORVEL_LOG( 90, "SymmetricCipherPipe::ReceiveBody: close." );
        m_item.clear();
        m_receiveState = CLOSED;
    }
    return data;
}

// ---- accepting side

SymmetricCipherProtocolDescriptor::SymmetricCipherProtocolDescriptor( ThreadModel& threadModel,
                                                                      SymmetricKey const& key )
    : m_threadModel( threadModel ), m_key( key ) {}

SymmetricCipherProtocolDescriptor::~SymmetricCipherProtocolDescriptor() = default;

bool SymmetricCipherProtocolDescriptor::HeaderMatches( Range<std::uint8_t const*> data ) {
    return data.size() >= 2 && data[0] == IDENTIFIER[0] && data[1] == IDENTIFIER[1];
}

std::shared_ptr<StreamPump::Stream> SymmetricCipherProtocolDescriptor::GetStream(
    std::shared_ptr<StreamPump::Stream> inner ) {
    KORVEL_LOG( 90,
                "SymmetricCipherProtocolDescriptor::GetStream: Identified symmetric connection" );
    auto state = std::make_shared<SymmetricCipherEndpoint::State>( m_threadModel, m_key );
    return std::make_shared<SymmetricCipherPipe>( m_key, std::move( inner ), std::move( state ) );
}

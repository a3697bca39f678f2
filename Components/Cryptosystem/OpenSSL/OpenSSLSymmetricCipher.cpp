// OpenSSLSymmetricCipher.cpp - AES-256-GCM through EVP, with the checks around each step.

#include "Cryptosystem/OpenSSL/OpenSSLSymmetricCipher.h"

#include <openssl/evp.h>

#include <cstddef>
#include <string>

#include "Cryptosystem/SymmetricKey.h"
#include "Foundation/Assertions.h"
#include "Foundation/NumericConversion.h"

namespace {

std::string LengthMismatch( char const* what, std::size_t given, std::size_t expected ) {
    return std::string( what ) + std::to_string( given ) + " does not match expected length of " +
           std::to_string( expected );
}

std::string KeyLengthText( std::size_t given, std::size_t expected ) {
    return "InvalidKeyLength:  " + LengthMismatch( "Provided key of length ", given, expected );
}

std::string IVLengthText( std::size_t given, std::size_t expected ) {
    return "InvalidIVLength:  " +
           LengthMismatch( "Provided initialization vector of length ", given, expected );
}

}  // namespace

EVP_CIPHER const* OpenSSLCiphers::GetCipher( SymmetricCipher::Cipher cipher ) {
    if ( cipher != SymmetricCipher::AES256GCM ) {
        throw SymmetricCipher::UnknownSymmetricCipher();
    }
    return EVP_aes_256_gcm();
}

unsigned OpenSSLCiphers::GetKeyLength( EVP_CIPHER const* cipher ) {
    return Narrow<unsigned>( EVP_CIPHER_key_length( cipher ) );
}

unsigned OpenSSLCiphers::GetKeyLength( SymmetricCipher::Cipher cipher ) {
    return GetKeyLength( GetCipher( cipher ) );
}

OwnedCipherContext NewOwnedCipherContext() {
    OwnedCipherContext context( EVP_CIPHER_CTX_new() );
    if ( context.Get() == nullptr ) {
        throw InitCipherContextError();
    }
    return context;
}

OpenSSLEncryptedData::OpenSSLEncryptedData( std::size_t extra, std::size_t tagLength )
    : m_extra( extra ) {
    tag.assign( tagLength, 0 );
}

void OpenSSLEncryptedData::ResetData( std::size_t n ) {
    data.clear();
    data.resize( n + m_extra );
}

void OpenSSLEncryptedData::ResetDataFinal() {
    data.clear();
    data.resize( m_extra );
}

OpenSSLEncryptor::InvalidKeyLength::InvalidKeyLength( std::size_t given, std::size_t expected )
    : DetailedException( KeyLengthText( given, expected ) ) {}

OpenSSLEncryptor::InvalidIVLength::InvalidIVLength( std::size_t given, std::size_t expected )
    : DetailedException( IVLengthText( given, expected ) ) {}

void OpenSSLEncryptor::Reset() {
    m_ctx.Reset();
    m_data.reset();
}

void OpenSSLEncryptor::InitSymmetric( SymmetricKey& key, SymmetricCipher::Cipher cipher ) {
    EVP_CIPHER const* evpCipher = OpenSSLCiphers::GetCipher( cipher );
    KORVEL_ASSERT( m_ctx.Get() == NULL );
    KORVEL_ASSERT( !key.GetKey().empty() );
    KORVEL_ASSERT( !key.GetIV().empty() );
    if ( !key.UseForEncryption() ) {
        throw EncryptWithSameKey();
    }
    m_ctx = NewOwnedCipherContext();
    if ( EVP_EncryptInit_ex( m_ctx.Get(), evpCipher, nullptr, nullptr, nullptr ) != 1 ) {
        throw EncryptInitFailed();
    }
    m_data = std::make_unique<OpenSSLEncryptedData>(
        Narrow<std::size_t>( EVP_CIPHER_CTX_block_size( m_ctx.Get() ) ),
        OpenSSLCiphers::GCM_TAG_LENGTH );
    std::size_t const keyLength = Narrow<std::size_t>( EVP_CIPHER_CTX_key_length( m_ctx.Get() ) );
    if ( keyLength != key.GetKey().size() ) {
        throw InvalidKeyLength( key.GetKey().size(), keyLength );
    }
    if ( key.GetIV().size() != OpenSSLCiphers::GCM_IV_LENGTH ) {
        throw InvalidIVLength( key.GetIV().size(), OpenSSLCiphers::GCM_IV_LENGTH );
    }
    if ( EVP_CIPHER_CTX_ctrl( m_ctx.Get(), EVP_CTRL_GCM_SET_IVLEN,
                              Narrow<int>( key.GetIV().size() ), nullptr ) != 1 ) {
        throw EncryptInitIVLengthFailed();
    }
    if ( EVP_EncryptInit_ex( m_ctx.Get(), nullptr, nullptr, key.GetKey().data(),
                             key.GetIV().data() ) != 1 ) {
        throw EncryptInitIVFailed();
    }
}

EncryptedData const& OpenSSLEncryptor::Update( Range<std::uint8_t const*> data ) {
    KORVEL_ASSERT( m_ctx.Get() != NULL );
    if ( data.empty() ) {
        throw EncryptWithEmptyData();
    }
    int const inputLength = Narrow<int>( data.size() );
    m_data->ResetData( data.size() );
    int produced = 0;
    if ( EVP_EncryptUpdate( m_ctx.Get(), m_data->data.data(), &produced, data.begin(),
                            inputLength ) != 1 ) {
        throw EncryptUpdateFailed();
    }
    m_data->data.resize( Narrow<std::size_t>( produced ) );
    return *m_data;
}

EncryptedData const& OpenSSLEncryptor::Finalize() {
    KORVEL_ASSERT( m_ctx.Get() != NULL );
    m_data->ResetDataFinal();
    int produced = 0;
    if ( EVP_EncryptFinal_ex( m_ctx.Get(), m_data->data.data(), &produced ) != 1 ) {
        throw EncryptFinalizeFailed();
    }
    m_data->data.resize( Narrow<std::size_t>( produced ) );
    if ( EVP_CIPHER_CTX_ctrl( m_ctx.Get(), EVP_CTRL_GCM_GET_TAG, Narrow<int>( m_data->tag.size() ),
                              m_data->tag.data() ) != 1 ) {
        throw EncryptTagFailed();
    }
    return *m_data;
}

EncryptedData const& OpenSSLEncryptor::Encrypt( SymmetricKey& key,
                                                SymmetricCipher::Cipher cipher,
                                                Range<std::uint8_t const*> data ) {
    InitSymmetric( key, cipher );
    Update( data );
    // The update's output is taken over rather than copied; the final bytes go behind it.
    std::vector<std::uint8_t> whole;
    whole.swap( m_data->data );
    Finalize();
    whole.insert( whole.end(), m_data->data.begin(), m_data->data.end() );
    m_data->data.swap( whole );
    return *m_data;
}

OpenSSLDecryptor::InvalidKeyLength::InvalidKeyLength( std::size_t given, std::size_t expected )
    : DetailedException( KeyLengthText( given, expected ) ) {}

OpenSSLDecryptor::InvalidIVLength::InvalidIVLength( std::size_t given, std::size_t expected )
    : DetailedException( IVLengthText( given, expected ) ) {}

OpenSSLDecryptor::InvalidAuthenticationTagLength::InvalidAuthenticationTagLength(
    std::size_t given, std::size_t expected )
    : DetailedException(
          "InvalidAuthenticationTagLength:  " +
          LengthMismatch( "Provided authentication tag of length ", given, expected ) ) {}

void OpenSSLDecryptor::Reset() {
    m_ctx.Reset();
}

void OpenSSLDecryptor::InitSymmetric( SymmetricKey const& key, SymmetricCipher::Cipher cipher ) {
    EVP_CIPHER const* evpCipher = OpenSSLCiphers::GetCipher( cipher );
    KORVEL_ASSERT( m_ctx.Get() == NULL );
    KORVEL_ASSERT( !key.GetKey().empty() );
    KORVEL_ASSERT( !key.GetIV().empty() );
    m_ctx = NewOwnedCipherContext();
    if ( EVP_DecryptInit_ex( m_ctx.Get(), evpCipher, nullptr, nullptr, nullptr ) != 1 ) {
        throw DecryptInitFailed();
    }
    if ( key.GetIV().size() != OpenSSLCiphers::GCM_IV_LENGTH ) {
        throw InvalidIVLength( key.GetIV().size(), OpenSSLCiphers::GCM_IV_LENGTH );
    }
    if ( EVP_CIPHER_CTX_ctrl( m_ctx.Get(), EVP_CTRL_GCM_SET_IVLEN,
                              Narrow<int>( key.GetIV().size() ), nullptr ) != 1 ) {
        throw DecryptInitIVLengthFailed();
    }
    std::size_t const keyLength = OpenSSLCiphers::GetKeyLength( evpCipher );
    if ( keyLength != key.GetKey().size() ) {
        throw InvalidKeyLength( key.GetKey().size(), keyLength );
    }
    if ( EVP_DecryptInit_ex( m_ctx.Get(), nullptr, nullptr, key.GetKey().data(),
                             key.GetIV().data() ) != 1 ) {
        throw DecryptInitIVFailed();
    }
}

ZeroingData const& OpenSSLDecryptor::Update( Range<std::uint8_t const*> data ) {
    KORVEL_ASSERT( m_ctx.Get() != NULL );
    if ( data.empty() ) {
        ClearZeroingData( m_buffer );
        return m_buffer;
    }
    int const inputLength = Narrow<int>( data.size() );
    m_buffer.resize( data.size() +
                     Narrow<std::size_t>( EVP_CIPHER_CTX_block_size( m_ctx.Get() ) ) );
    int produced = 0;
    if ( EVP_DecryptUpdate( m_ctx.Get(), m_buffer.data(), &produced, data.begin(), inputLength ) !=
         1 ) {
        throw DecryptUpdateFailed();
    }
    m_buffer.resize( Narrow<std::size_t>( produced ) );
    return m_buffer;
}

ZeroingData const& OpenSSLDecryptor::Finalize( Range<std::uint8_t const*> tag ) {
    KORVEL_ASSERT( m_ctx.Get() != NULL );
    if ( tag.empty() ) {
        throw EmptyAuthenticationTag();
    }
    if ( tag.size() != OpenSSLCiphers::GCM_TAG_LENGTH ) {
        throw InvalidAuthenticationTagLength( tag.size(), OpenSSLCiphers::GCM_TAG_LENGTH );
    }
    // OpenSSL only reads the tag, whatever the prototype says.
    if ( EVP_CIPHER_CTX_ctrl( m_ctx.Get(), EVP_CTRL_GCM_SET_TAG, Narrow<int>( tag.size() ),
                              const_cast<std::uint8_t*>( tag.begin() ) ) != 1 ) {
        throw DecryptTagFailed();
    }
    m_buffer.resize( tag.size() + Narrow<std::size_t>( EVP_CIPHER_CTX_block_size( m_ctx.Get() ) ) );
    int produced = 0;
    if ( EVP_DecryptFinal_ex( m_ctx.Get(), m_buffer.data(), &produced ) != 1 ) {
        throw DecryptFinalizeFailed();
    }
    m_buffer.resize( Narrow<std::size_t>( produced ) );
    return m_buffer;
}

ZeroingData const& OpenSSLDecryptor::Decrypt( SymmetricKey const& key,
                                              SymmetricCipher::Cipher cipher,
                                              Range<std::uint8_t const*> data,
                                              Range<std::uint8_t const*> tag ) {
    InitSymmetric( key, cipher );
    Update( data );
    // Held aside (and wiped when freed) until the tag verifies; then the final bytes go behind.
    ZeroingData whole;
    whole.swap( m_buffer );
    Finalize( tag );
    whole.insert( whole.end(), m_buffer.begin(), m_buffer.end() );
    m_buffer.swap( whole );
    return m_buffer;
}

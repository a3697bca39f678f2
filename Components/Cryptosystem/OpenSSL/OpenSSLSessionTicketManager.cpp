// OpenSSLSessionTicketManager.cpp - session-ticket keys, their rotation and the ticket callback.

#include "Cryptosystem/OpenSSL/OpenSSLSessionTicketManager.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>

#include "Cryptosystem/OpenSSL/KorvelOpenSSLErrors.h"
#include "Cryptosystem/OpenSSL/OpenSSLError.h"
#include "Cryptosystem/OpenSSL/OpenSSLRandom.h"
#include "Cryptosystem/OpenSSL/OpenSSLSSLContext.h"
#include "Foundation/NumericConversion.h"

namespace {

EVP_CIPHER const* const g_ticketCipher = EVP_aes_256_cbc();

void FillRandom( std::uint8_t* bytes, std::size_t count ) {
    if ( RAND_bytes( bytes, Narrow<int>( count ) ) != 1 ) {
        throw OpenSSLRandom::RandBytesFailed();
    }
}

// HMAC-SHA-256 under the set's HMAC key.
bool SetupTicketHmac( EVP_MAC_CTX* macContext,
                      OpenSSLSessionTicketManager::SessionTicketKeys const& keys ) {
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string( OSSL_MAC_PARAM_KEY,
                                           const_cast<std::uint8_t*>( keys.hmacKey.data() ),
                                           keys.hmacKey.size() ),
        OSSL_PARAM_construct_utf8_string( OSSL_MAC_PARAM_DIGEST, digest, 0 ),
        OSSL_PARAM_construct_end() };
    return EVP_MAC_CTX_set_params( macContext, params ) == 1;
}

}  // namespace

OpenSSLSessionTicketManager::SessionTicketKeys::SessionTicketKeys()
    : cipherKey( static_cast<std::size_t>( EVP_CIPHER_get_key_length( g_ticketCipher ) ), 0 ),
      hmacKey( kHmacKeyLength, 0 ) {}

void OpenSSLSessionTicketManager::SessionTicketKeys::Generate() {
    FillRandom( cipherKey.data(), cipherKey.size() );
    FillRandom( hmacKey.data(), hmacKey.size() );
    FillRandom( keyName.data(), keyName.size() );
    current = true;
}

OpenSSLSessionTicketManager::OpenSSLSessionTicketManager() {
    auto keys = std::make_shared<SessionTicketKeys>();
    keys->Generate();
    m_keys.push_front( std::move( keys ) );
}

void OpenSSLSessionTicketManager::Install( SSL_CTX* context ) {
    if ( SSL_CTX_set_ex_data( context, OpenSSLSSLContext::kSessionTicketManagerIndex, this ) !=
         1 ) {
        throw OpenSSLError( "Failed to set ticket manager pointer" );
    }
    if ( SSL_CTX_set_tlsext_ticket_key_evp_cb( context, &TicketCallback ) != 1 ) {
        throw OpenSSLError( "Failed to set ticket key callback" );
    }
}

void OpenSSLSessionTicketManager::RotateSessionKeys() {
    // Generated outside the lock: handshakes wait only for the list change.
    auto fresh = std::make_shared<SessionTicketKeys>();
    fresh->Generate();
    std::list<std::shared_ptr<SessionTicketKeys>> dropped;
    {
        std::lock_guard<std::mutex> guard( m_mutex );
        m_keys.front()->current = false;
        m_keys.push_front( std::move( fresh ) );
        while ( m_keys.size() > kMaxKeySets ) {
            dropped.splice( dropped.end(), m_keys, std::prev( m_keys.end() ) );
        }
    }
}

OpenSSLSessionTicketManager::FoundKeys OpenSSLSessionTicketManager::LookupKey(
    std::uint8_t const* name ) const {
    std::lock_guard<std::mutex> guard( m_mutex );
    for ( auto const& keys : m_keys ) {
        if ( std::memcmp( keys->keyName.data(), name, kKeyNameLength ) == 0 ) {
            return FoundKeys{ keys, keys->current };
        }
    }
    return FoundKeys();
}

std::shared_ptr<OpenSSLSessionTicketManager::SessionTicketKeys const>
OpenSSLSessionTicketManager::CurrentKeys() const {
    std::lock_guard<std::mutex> guard( m_mutex );
    return m_keys.front();
}

std::size_t OpenSSLSessionTicketManager::KeySetCount() const {
    std::lock_guard<std::mutex> guard( m_mutex );
    return m_keys.size();
}

int OpenSSLSessionTicketManager::HandleNewTicket( std::uint8_t* keyName,
                                                  std::uint8_t* iv,
                                                  EVP_CIPHER_CTX* cipherContext,
                                                  EVP_MAC_CTX* macContext ) const {
    std::shared_ptr<SessionTicketKeys const> const keys = CurrentKeys();
    std::copy( keys->keyName.begin(), keys->keyName.end(), keyName );
    int const ivLength = EVP_CIPHER_get_iv_length( g_ticketCipher );
    if ( RAND_bytes( iv, ivLength ) != 1 ||
         EVP_EncryptInit_ex( cipherContext, g_ticketCipher, nullptr, keys->cipherKey.data(), iv ) !=
             1 ) {
        KorvelOpenSSLErr( KORVEL_F_HANDLE_NEW_TICKET, KORVEL_R_FAILED_TO_SETUP_ENCRYPT_CONTEXT );
        return -2;
    }
    if ( !SetupTicketHmac( macContext, *keys ) ) {
        KorvelOpenSSLErr( KORVEL_F_HANDLE_NEW_TICKET, KORVEL_R_FAILED_TO_SETUP_HMAC_CONTEXT );
        return -3;
    }
    return 1;
}

int OpenSSLSessionTicketManager::HandleLookupTicket( std::uint8_t const* keyName,
                                                     std::uint8_t const* iv,
                                                     EVP_CIPHER_CTX* cipherContext,
                                                     EVP_MAC_CTX* macContext ) const {
    FoundKeys const found = LookupKey( keyName );
    if ( found.keys == nullptr ) {
        return 0;
    }
    if ( EVP_DecryptInit_ex( cipherContext, g_ticketCipher, nullptr, found.keys->cipherKey.data(),
                             iv ) != 1 ) {
        KorvelOpenSSLErr( KORVEL_F_HANDLE_LOOKUP_TICKET, KORVEL_R_FAILED_TO_SETUP_DECRYPT_CONTEXT );
        return -4;
    }
    if ( !SetupTicketHmac( macContext, *found.keys ) ) {
        KorvelOpenSSLErr( KORVEL_F_HANDLE_LOOKUP_TICKET, KORVEL_R_FAILED_TO_SETUP_HMAC_CONTEXT );
        return -5;
    }
    return found.current ? 1 : 2;
}

int OpenSSLSessionTicketManager::TicketCallback( SSL* connection,
                                                 unsigned char* keyName,
                                                 unsigned char* iv,
                                                 EVP_CIPHER_CTX* cipherContext,
                                                 EVP_MAC_CTX* macContext,
                                                 int encrypt ) {
    SSL_CTX* context = connection == nullptr ? nullptr : SSL_get_SSL_CTX( connection );
    auto const* self = context == nullptr
                           ? nullptr
                           : static_cast<OpenSSLSessionTicketManager const*>( SSL_CTX_get_ex_data(
                                 context, OpenSSLSSLContext::kSessionTicketManagerIndex ) );
    if ( self == nullptr ) {
        KorvelOpenSSLErr( KORVEL_F_TICKET_CALLBACK, KORVEL_R_CALLBACK_SELF_POINTER_IS_NULL );
        return -99;
    }
    try {
        return encrypt != 0 ? self->HandleNewTicket( keyName, iv, cipherContext, macContext )
                            : self->HandleLookupTicket( keyName, iv, cipherContext, macContext );
    } catch ( ... ) {
        KorvelOpenSSLErr( KORVEL_F_TICKET_CALLBACK, KORVEL_R_EXCEPTION_THROWN );
        ERR_add_error_data( 1, WhatOfCaughtException().c_str() );
        return -1;
    }
}

// OpenSSLLocks.cpp - what OpenSSL needs of a multi-threaded process, and a Mutex over its locks.

#include "Cryptosystem/OpenSSL/OpenSSLLocks.h"

#include <openssl/crypto.h>

#include "Foundation/Assertions.h"

void OpenSSLLocks::Setup() {
    OPENSSL_init_crypto( 0, nullptr );
}

void OpenSSLLocks::Cleanup() {}

OpenSSLMutex::OpenSSLMutex() : m_lock( CRYPTO_THREAD_lock_new() ) {
    KORVEL_ASSERT( m_lock != nullptr );
}

OpenSSLMutex::~OpenSSLMutex() {
    CRYPTO_THREAD_lock_free( static_cast<CRYPTO_RWLOCK*>( m_lock ) );
}

void OpenSSLMutex::AquireLock() {
    CRYPTO_THREAD_write_lock( static_cast<CRYPTO_RWLOCK*>( m_lock ) );
}

void OpenSSLMutex::ReleaseLock() {
    CRYPTO_THREAD_unlock( static_cast<CRYPTO_RWLOCK*>( m_lock ) );
}

Owned<ConditionVariable*, DisposeByDeleting> OpenSSLMutex::NewConditionVariable() {
    throw NotImplemented();
}

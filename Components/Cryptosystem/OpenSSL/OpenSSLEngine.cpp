// OpenSSLEngine.cpp - the common base of engines that work through an OpenSSL ENGINE.

// Engines are deprecated in OpenSSL 3 but remain the way to reach a PKCS#11 module through the
// engine the platform ships.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "Cryptosystem/OpenSSL/OpenSSLEngine.h"

#include <openssl/engine.h>

#include "Foundation/Assertions.h"

OpenSSLEngine::OpenSSLEngine() : m_dynamicEngine( ENGINE_by_id( "dynamic" ) ) {
    if ( m_dynamicEngine == nullptr ) {
        throw LoadOpenSSLEngineError( "Failed to load 'dynamic' engine" );
    }
}

OpenSSLEngine::~OpenSSLEngine() {
    if ( m_engine != nullptr ) {
        ENGINE_finish( m_engine );
        ENGINE_free( m_engine );
    }
    if ( m_dynamicEngine != nullptr ) {
        ENGINE_free( m_dynamicEngine );
    }
}

ENGINE* OpenSSLEngine::GetEngine() const {
    // clang-format off
    KORVEL_ASSERT( m_engine != NULL );
    // clang-format on
    return m_engine;
}

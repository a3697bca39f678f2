// OpenSSLEngine.h - the common base of engines that work through an OpenSSL ENGINE.

#pragma once

#include "Cryptosystem/OpenSSL/OpenSSLDisposers.h"
#include "Foundation/Exceptions.h"
#include "Runtime/Cryptosystem.h"

class LoadOpenSSLEngineError : public DetailedException {
public:
    using DetailedException::DetailedException;
};

// Holds OpenSSL's "dynamic" engine, through which a derived class loads its working engine
// (m_engine). Destroying it finishes and frees the working engine, then frees the dynamic one.
class OpenSSLEngine : public Engine {
public:
    // Throws LoadOpenSSLEngineError "Failed to load 'dynamic' engine" when OpenSSL lacks it.
    OpenSSLEngine();
    ~OpenSSLEngine() override;

    OpenSSLEngine( OpenSSLEngine const& ) = delete;
    OpenSSLEngine& operator=( OpenSSLEngine const& ) = delete;

    // The working engine; failed check 'm_engine != NULL' while none is set.
    ENGINE* GetEngine() const;

protected:
    ENGINE* m_engine = nullptr;
    ENGINE* m_dynamicEngine = nullptr;
};

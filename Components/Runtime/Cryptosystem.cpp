// Cryptosystem.cpp - the process-wide cryptosystem slot.

#include "Runtime/Cryptosystem.h"

#include <atomic>

namespace {

// Installed once at start-up and read from every thread afterwards.
std::atomic<Cryptosystem*> g_korvelCryptosystem{ nullptr };

}  // namespace

Cryptosystem::~Cryptosystem() = default;

Cryptosystem* KorvelCryptosystem() {
    Cryptosystem* cryptosystem = g_korvelCryptosystem.load( std::memory_order_acquire );
    if ( cryptosystem == nullptr ) {
        throw UninitializedKorvelCryptoLibraryCryptosystem();
    }
    return cryptosystem;
}

Cryptosystem* InstallKorvelCryptosystem( Cryptosystem* cryptosystem ) {
    return g_korvelCryptosystem.exchange( cryptosystem, std::memory_order_acq_rel );
}

bool Cryptosystem::GetStatus() const {
    return false;
}

Owned<Engine*, DisposeByDeleting> Cryptosystem::CreateEngine(
    std::string const& name, EngineParameters const& parameters ) const {
    return Owned<Engine*, DisposeByDeleting>( NewEngine( name, parameters ) );
}

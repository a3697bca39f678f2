// SignatureConversionFlag.cpp - the process-wide choice of the fixed-width ECDSA signature form.

#include "Cryptosystem/SignatureConversionFlag.h"

#include <atomic>

namespace {

std::atomic<int> g_convertSignatures{ 1 };

}  // namespace

bool SetConvertSigsToCryptoPPFlag( bool convert ) {
    return g_convertSignatures.exchange( convert ? 1 : 0 ) != 0;
}

bool GetConvertSigsToCryptoPPFlag() {
    return g_convertSignatures.load() != 0;
}

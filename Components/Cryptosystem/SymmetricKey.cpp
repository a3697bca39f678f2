// SymmetricKey.cpp - key objects, their random vectors and the one-encryption guard.

#include "Cryptosystem/SymmetricKey.h"

#include "Runtime/Cryptosystem.h"

namespace {

std::vector<std::uint8_t> RandomIV() {
    std::vector<std::uint8_t> iv( SymmetricKey::IV_LENGTH );
    KorvelCryptosystem()->GenerateRandomBytes(
        SplitRange<unsigned char*>( iv.data(), iv.data(), iv.data() + iv.size() ) );
    return iv;
}

}  // namespace

SymmetricKey::SymmetricKey( Range<std::uint8_t const*> key )
    : m_key( NewZeroingData( key ) ), m_iv( RandomIV() ) {}

SymmetricKey::SymmetricKey( Range<std::uint8_t const*> key, Range<std::uint8_t const*> iv )
    : m_key( NewZeroingData( key ) ), m_iv( iv.begin(), iv.end() ) {}

SymmetricKey::SymmetricKey( SymmetricKey const& other )
    : m_key( other.m_key ),
      m_iv( other.m_iv ),
      m_usedForEncryption( other.m_usedForEncryption.load() ) {}

SymmetricKey SymmetricKey::ReuseKey( SymmetricKey const& key ) {
    return SymmetricKey( AllAsArray( key.m_key ) );
}

SymmetricKey SymmetricKey::NewRandomKey( SymmetricCipher::Cipher cipher ) {
    Cryptosystem const* cryptosystem = KorvelCryptosystem();
    ZeroingData bytes( cryptosystem->GetSymmetricKeyLength( cipher ) );
    cryptosystem->GenerateRandomBytes(
        SplitRange<unsigned char*>( bytes.data(), bytes.data(), bytes.data() + bytes.size() ) );
    return SymmetricKey( AllAsArray( bytes ) );
}

bool SymmetricKey::UseForEncryption() {
    std::uint32_t expected = 0;
    return m_usedForEncryption.compare_exchange_strong( expected, 1 );
}

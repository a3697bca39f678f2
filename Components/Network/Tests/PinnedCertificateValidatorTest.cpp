// PinnedCertificateValidatorTest.cpp - trust by fingerprint, whatever the engine says.

#include "Network/PinnedCertificateValidator.h"

#include <gtest/gtest.h>

#include "Cryptosystem/Tests/TLSTestSupport.h"

namespace {

using namespace TLSTest;

class ChainContext : public CertificateChainValidationContext {
public:
    explicit ChainContext( std::string const& name )
        : m_source( Files().Read( name ) ), m_chain( m_source ) {}

    CertificateChain const& GetChain() const override { return m_chain; }

    unsigned GetErrorDepth() const override { return 0; }

    int GetErrorCode() const override { return 0; }

    Owned<CryptoLibraryString*> GetErrorDescription() const override {
        return Owned<CryptoLibraryString*>();
    }

private:
    TextSource m_source;
    OpenSSLCertificateChain m_chain;
};

TEST( PinnedCertificateValidatorTest, OnlyThePeersOwnCertificateCounts ) {
    InstallCryptosystem();
    PinnedCertificateValidator const pinned( *LoadCollection( { "other.pem", "rsa.pem" } ) );
    EXPECT_TRUE( pinned.IsValid( false, ChainContext( "other.pem" ) ) );  // engine refused it
    EXPECT_FALSE( pinned.IsValid( true, ChainContext( "leaf.pem" ) ) );   // engine accepted it
    PinnedCertificateValidator const none( *LoadCollection( {} ) );
    EXPECT_FALSE( none.IsValid( true, ChainContext( "rsa.pem" ) ) );
}

}  // namespace

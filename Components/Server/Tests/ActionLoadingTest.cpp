// ActionLoadingTest.cpp - actions and action stops loaded from PostgreSQL, built, signed and kept;
// the key-rotation action signed with real old key files; the replies decoded with the system's
// codecs.

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Cryptosystem/HashAlgorithms.h"
#include "Cryptosystem/Keys.h"
#include "Cryptosystem/Tests/CryptoTestFiles.h"
#include "Foundation/ProductNames.h"
#include "Foundation/UnixFileSource.h"
#include "Messages/ActionMessage.h"
#include "Messages/SignedPair.h"
#include "Runtime/Cryptosystem.h"
#include "Server/Registration/ActionData.h"
#include "Server/Tests/DatabaseFacadeFixture.h"
#include "Server/Tests/RegistrationTestSupport.h"
#include "Server/Tests/ServerFolderSupport.h"
#include "TestSupport/CapturedLog.h"

namespace {

// The CRC-32 python3's zlib gives the file.
unsigned ToolCrc( std::string const& path ) {
    std::string const command =
        "python3 -c \"import zlib,sys; print(zlib.crc32(open(sys.argv[1],'rb').read()))\" '" +
        path + "'";
    FILE* const pipe = ::popen( command.c_str(), "r" );
    EXPECT_NE( pipe, nullptr );
    char line[64] = {};
    std::string const text = std::fgets( line, sizeof line, pipe ) ? line : "0";
    ::pclose( pipe );
    return static_cast<unsigned>( std::stoul( text ) );
}

Owned<PublicKey*, DisposeByDeleting> PublicKeyFile( std::string const& path ) {
    UnixFileSource source( path );
    return Owned<PublicKey*, DisposeByDeleting>( KorvelCryptosystem()->NewPublicKey( source ) );
}

// The signed part of a block whose token the key verifies.
template <typename T>
T Verified( AuthenticatedBlock const& block, PublicKey const& key ) {
    Owned<AuthenticationVerifier*, DisposeByDeleting> const verifier(
        key.NewVerifier( GetProtocol314Hash() ) );
    Verify( block, *verifier );
    T message;
    ParseLabeledBlock( block.Block(), message );
    return message;
}

// An EC key pair as the server keeps its own: "<name>.pvk" (PEM) and "<name>.pub" (DER).
void MakeKeyPair( CryptoTestFolder const& folder, std::string const& name ) {
    folder.Shell( "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-521 -out " + name +
                  ".pvk && openssl pkey -in " + name + ".pvk -pubout -outform DER -out " + name +
                  ".pub" );
}

}  // namespace

TEST( CreateOldSignersTest, EachReadableKeyPairSignsUnderTheCrcOfItsPublicKeyFile ) {
    PrepareServerProcess();
    CryptoTestFolder folder;
    MakeTestServerKeys( folder );
    std::string const current = folder.Path( GetServerKeyNameString() );
    MakeKeyPair( folder, "second" );
    // The same key under another name: its CRC replaces the first signer.
    folder.Shell( "cp second.pvk again.pvk && cp second.pub again.pub" );
    // A private key nobody can read, and one without its public half.
    folder.Shell( "cp second.pub broken.pub && echo 'not a key' > broken.pvk" );
    folder.Shell( "cp second.pvk lonely.pvk" );
    folder.Shell( "touch empty.pub && cp second.pvk empty.pvk" );

    CapturedLog captured;
    std::map<unsigned, AuthenticationCreator*> const signers = CreateOldSigners(
        { current, folder.Path( "second" ), folder.Path( "broken" ), folder.Path( "lonely" ),
          folder.Path( "empty" ), folder.Path( "again" ) } );
    unsigned const currentCrc = ToolCrc( current + ".pub" );
    unsigned const secondCrc = ToolCrc( folder.Path( "second.pub" ) );
    ASSERT_EQ( signers.size(), 2u );
    ASSERT_EQ( signers.count( currentCrc ), 1u );
    ASSERT_EQ( signers.count( secondCrc ), 1u );
    for ( auto const& [crc, signer] : signers ) {
        SCOPED_TRACE( crc );
        std::string const key = crc == currentCrc ? current : folder.Path( "second" );
        ActionStopMessageSigned const stop( 1, 2, AbsoluteTime( 3 ) );
        EXPECT_EQ( Verified<ActionStopMessageSigned>( MakeSignedBlock( *signer, stop ),
                                                      *PublicKeyFile( key + ".pub" ) ),
                   stop );
        delete signer;
    }
    EXPECT_TRUE( captured.Contains( "Unable to read old private key file from: " +
                                    folder.Path( "broken.pvk" ) + " - " ) )
        << captured.AllText();
    // A path without a usable public key is skipped before its private key is opened.
    EXPECT_FALSE( captured.Contains( "lonely.pvk" ) ) << captured.AllText();
    EXPECT_FALSE( captured.Contains( "empty.pvk" ) ) << captured.AllText();
}

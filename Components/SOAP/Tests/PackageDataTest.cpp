// PackageDataTest.cpp - the signed text of a package, parameter substitution, the signature
// checks of source and derived packages with real keys (one signature made by the openssl
// command), and equality.

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Cryptosystem/Authentication.h"
#include "Cryptosystem/HashAlgorithms.h"
#include "Cryptosystem/Keys.h"
#include "Cryptosystem/KorvelCryptosystemStartup.h"
#include "Cryptosystem/Tests/CryptoTestFiles.h"
#include "Foundation/OctetRangeSource.h"
#include "Foundation/Owned.h"
#include "Foundation/StringUtilities.h"
#include "Protobuf/Crypto.pb.h"
#include "Runtime/Cryptosystem.h"
#include "SOAP/Content/PackageData.h"
#include "TestSupport/CapturedLog.h"

namespace {

using OwnedPublicKey = Owned<PublicKey*, DisposeByDeleting>;

OwnedPrivateKey NewKey() {
    static bool const started = InitializeCryptosystemNoFIPS();
    (void)started;
    Owned<KeyBuilder*, DisposeByDeleting> builder( KorvelCryptosystem()->NewKeyBuilder( Crypto::EC ) );
    builder->SetEllipticCurve( Crypto::SECP521R1 );
    return builder->Generate();
}

// The key's SHA-512 signature of the text as upper-case hex, the form packages store.
std::string Sign( PrivateKey const& key, std::string const& text ) {
    Owned<AuthenticationCreator*, DisposeByDeleting> const signer(
        key.NewSigner( GetProtocol314Hash() ) );
    AuthenticationToken const token = signer->CreateToken( AsOctets( text ) );
    return MakeHexString( token.AsRange() );
}

PackageFileData File( std::string const& name,
                      std::string const& hash,
                      std::string const& source = "",
                      unsigned seconds = 0 ) {
    return PackageFileData( hash, name, 10, "", source, seconds );
}

PackageData Package( std::string const& name, std::string const& command ) {
    PackageData package;
    package.name = name;
    package.command = command;
    return package;
}

class PackageDataTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        s_signer = new OwnedPrivateKey( NewKey() );
        s_other = new OwnedPrivateKey( NewKey() );
    }

    static void TearDownTestSuite() {
        delete s_signer;
        delete s_other;
    }

    PackageDataTest()
        : m_key( ( *s_signer )->NewPublicKey() ), m_otherKey( ( *s_other )->NewPublicKey() ) {}

    // A source package signed by the signer.
    PackageData SignedSource() {
        PackageData source = Package( "Deploy $1", "run.sh $1 $2" );
        source.id = 1;
        source.files.push_back( File( "run.sh", "aa11" ) );
        source.files.push_back( File( "feed.xml", "", "http://feeds/x", 3600 ) );
        source.fileTemplates.push_back(
            PackageFileTemplate( "$1.msi", "", "http://files/$1.msi", 0 ) );
        source.fileTemplates.push_back( PackageFileTemplate( "conf.txt", "$2", "", 0 ) );
        source.signature = Sign( **s_signer, source.GetSignatureString() );
        return source;
    }

    static OwnedPrivateKey* s_signer;
    static OwnedPrivateKey* s_other;
    OwnedPublicKey m_key;
    OwnedPublicKey m_otherKey;
};

OwnedPrivateKey* PackageDataTest::s_signer = nullptr;
OwnedPrivateKey* PackageDataTest::s_other = nullptr;

}  // namespace

TEST( PackageDataSignatureString, NameCommandAndEntriesSortedTogether ) {
    PackageData bare = Package( "n", "c" );
    EXPECT_EQ( bare.GetSignatureString(), "n**c" );

    PackageData full = Package( "n", "c" );
    full.files.push_back( File( "b.txt", "ignored", "u", 60 ) );
    full.files.push_back( File( "a.txt", "h1", "ignored" ) );
    full.fileTemplates.push_back( PackageFileTemplate( "t", "", "s", 0 ) );
    // A second file with the same entry counts once.
    full.files.push_back( File( "a.txt", "h1", "other" ) );
    EXPECT_EQ( full.GetSignatureString(), "n**c**a.txt^^h1^^**b.txt^^^^u**t^^^^s" );

    // Kept: later changes do not reach the text, and file order never did.
    full.name = "changed";
    full.files.clear();
    EXPECT_EQ( full.GetSignatureString(), "n**c**a.txt^^h1^^**b.txt^^^^u**t^^^^s" );
    PackageData reordered = Package( "n", "c" );
    reordered.fileTemplates.push_back( PackageFileTemplate( "t", "", "s", 0 ) );
    reordered.files.push_back( File( "a.txt", "h1" ) );
    reordered.files.push_back( File( "b.txt", "", "u", 60 ) );
    EXPECT_EQ( reordered.GetSignatureString(), full.GetSignatureString() );
}

TEST( PackageDataSubstituteParameter, ReplacesEachOccurrenceOnceInListOrder ) {
    using P = PackageParameterValue;
    struct {
        char const* text;
        std::vector<P> values;
        P::ParamType type;
        char const* result;
    } const cases[] = {
        { "a $1 b $1", { P( "$1", "x", P::AllFields ) }, P::AllFields, "a x b x" },
        // A value holding its own name is not searched again: terminates, one replacement each.
        { "$1-$1", { P( "$1", "<$1>", P::AllFields ) }, P::AllFields, "<$1>-<$1>" },
        // Only values of the asked type.
        { "$1 $2", { P( "$1", "x", P::NameAndCommand ), P( "$2", "y", P::AllFields ) },
          P::NameAndCommand, "x $2" },
        // Later values see what earlier ones inserted.
        { "$1", { P( "$1", "$2", P::AllFields ), P( "$2", "z", P::AllFields ) }, P::AllFields, "z" },
        // An empty name is skipped rather than matching everywhere.
        { "abc", { P( "", "x", P::AllFields ) }, P::AllFields, "abc" },
        { "", { P( "$1", "x", P::AllFields ) }, P::AllFields, "" },
    };
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.text );
        EXPECT_EQ( PackageData::SubstituteParameter( c.text, c.values, c.type ), c.result );
    }
}

TEST_F( PackageDataTest, SourceSignatureVerifiesOnlyUnderItsKeyInUpperCaseHex ) {
    PackageData source = SignedSource();
    std::string const good = source.signature;
    std::string lower = good;
    for ( char& c : lower ) {
        c = static_cast<char>( std::tolower( static_cast<unsigned char>( c ) ) );
    }
    // A byte that is not 0 read as "ZZ", which decodes to 0.
    std::string notHex = good;
    std::size_t at = 0;
    while ( notHex.compare( at, 2, "00" ) == 0 ) {
        at += 2;
    }
    notHex.replace( at, 2, "ZZ" );
    std::string altered = source.GetSignatureString();
    altered.back() = 'X';
    struct {
        char const* what;
        std::string signature;
        std::string text;
        bool own;
        bool valid;
    } const cases[] = {
        { "own key", good, source.GetSignatureString(), true, true },
        { "other key", good, source.GetSignatureString(), false, false },
        { "lower-case hex", lower, source.GetSignatureString(), true, false },
        { "changed text", good, altered, true, false },
        { "odd last digit ignored", good + "F", source.GetSignatureString(), true, true },
        { "empty", "", source.GetSignatureString(), true, false },
        { "not hex", notHex, source.GetSignatureString(), true, false },
    };
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.what );
        PackageData package = source;
        package.signature = c.signature;
        EXPECT_EQ( package.VerifySignature( c.text, c.own ? m_key.Get() : m_otherKey.Get() ),
                   c.valid );
    }
}

TEST_F( PackageDataTest, ASuccessIsRememberedAndAFailureLetsTheNextKeyTry ) {
    PackageData source = SignedSource();
    std::vector<PublicKey*> none;
    std::vector<PublicKey*> otherOnly{ m_otherKey.Get() };
    std::vector<PublicKey*> both{ m_otherKey.Get(), m_key.Get() };
    EXPECT_FALSE( source.VerifySignature( none ) );
    EXPECT_FALSE( source.VerifySignature( otherOnly ) );
    EXPECT_TRUE( source.VerifySignature( both ) );
    // Remembered: neither a spoilt signature nor the wrong key undo a success.
    source.signature = "00";
    EXPECT_TRUE( source.VerifySignature( m_otherKey.Get() ) );
}

TEST_F( PackageDataTest, ASignatureOverTheLimitIsRefusedWithALogLine ) {
    PackageData source = SignedSource();
    std::string const line = "Token Size Exceeds Maximum Message Size! Failed to verify package.";
    for ( std::size_t const bytes : { std::size_t( 65530 ), std::size_t( 65531 ) } ) {
        SCOPED_TRACE( bytes );
        PackageData package = source;
        package.signature = std::string( 2 * bytes, 'A' );
        CapturedLog captured;
        EXPECT_FALSE( package.VerifySignature( m_key.Get() ) );
        EXPECT_EQ( captured.Contains( line ), bytes > 65530 ) << captured.AllText();
    }
}

TEST_F( PackageDataTest, ASignatureMadeByTheOpensslCommandVerifies ) {
    CryptoTestFolder folder;
    PackageData package = Package( "Golden", "cmd /c echo \"x\"" );
    package.files.push_back( File( "a.bin", "0123abcd" ) );
    package.fileTemplates.push_back( PackageFileTemplate( "t.txt", "", "http://s/t", 60 ) );
    folder.Write( "text", package.GetSignatureString() );
    folder.Shell(
        "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-521 -out key.pem && "
        "openssl pkey -in key.pem -pubout -outform DER -out key.der && "
        "openssl dgst -sha512 -sign key.pem -out sig text && "
        "od -An -v -tx1 sig | tr -d ' \\n' | tr a-f A-F > sig.hex" );
    std::string const der = folder.Read( "key.der" );
    OctetRangeSource source( AsOctets( der ) );
    OwnedPublicKey const key( KorvelCryptosystem()->NewPublicKey( source ) );
    package.signature = folder.Read( "sig.hex" );
    ASSERT_FALSE( package.signature.empty() );
    EXPECT_TRUE( package.VerifySignature( key.Get() ) );
    EXPECT_FALSE( package.VerifySignature( package.GetSignatureString() + " ", key.Get() ) );
}

TEST_F( PackageDataTest, ADerivedPackageMustBeItsSignedSourceWithItsValuesFilledIn ) {
    using P = PackageParameterValue;
    std::vector<P> const values{ P( "$1", "Tool", P::NameAndCommand ), P( "$1", "tool", P::AllFields ),
                                 P( "$2", "bb22", P::AllFields ) };
    struct {
        char const* what;
        std::string name;
        std::string command;
        std::vector<PackageFileData> files;
        bool spoilSource;
        bool valid;
    } const cases[] = {
        // Type 1 values fill the name and command first.
        { "no files", "Deploy Tool", "run.sh Tool bb22", {}, false, true },
        { "name not filled", "Deploy tool", "run.sh Tool bb22", {}, false, false },
        { "command differs", "Deploy Tool", "run.sh Tool cc", {}, false, false },
        // Same non-empty hash as a source file, whatever the name.
        { "file by hash", "Deploy Tool", "run.sh Tool bb22", { File( "renamed", "aa11" ) }, false,
          true },
        { "file by source and interval", "Deploy Tool", "run.sh Tool bb22",
          { File( "any", "", "http://feeds/x", 3600 ) }, false, true },
        { "file by source, other interval", "Deploy Tool", "run.sh Tool bb22",
          { File( "any", "", "http://feeds/x", 60 ) }, false, false },
        // Templates take the type 0 values only.
        { "file from template", "Deploy Tool", "run.sh Tool bb22",
          { File( "tool.msi", "ffff", "http://files/tool.msi" ) }, false, true },
        { "template with the type 1 value", "Deploy Tool", "run.sh Tool bb22",
          { File( "Tool.msi", "ffff", "http://files/Tool.msi" ) }, false, false },
        { "template hash filled", "Deploy Tool", "run.sh Tool bb22", { File( "conf.txt", "bb22" ) },
          false, true },
        { "template hash differs", "Deploy Tool", "run.sh Tool bb22", { File( "conf.txt", "bb23" ) },
          false, false },
        { "one file of none", "Deploy Tool", "run.sh Tool bb22",
          { File( "run.sh", "aa11" ), File( "x", "" ) }, false, false },
        { "source signature bad", "Deploy Tool", "run.sh Tool bb22", {}, true, false },
    };
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.what );
        PackageData source = SignedSource();
        if ( c.spoilSource ) {
            source.signature = "00";
        }
        PackageData derived = Package( c.name, c.command );
        derived.sourceId = source.id;
        derived.files = c.files;
        derived.parameterValues = values;
        EXPECT_FALSE( derived.VerifySignature( m_otherKey.Get(), source ) );
        std::vector<PublicKey*> keys{ m_otherKey.Get(), m_key.Get() };
        EXPECT_EQ( derived.VerifySignature( keys, source ), c.valid );
    }

    // A source without templates passes no file of an unknown hash.
    PackageData bare = Package( "S", "c" );
    bare.signature = Sign( **s_signer, bare.GetSignatureString() );
    PackageData derived = Package( "S", "c" );
    derived.files.push_back( File( "x", "" ) );
    EXPECT_FALSE( derived.VerifySignature( m_key.Get(), bare ) );
}

TEST( PackageDataEquality, ComparesWhatIdentifiesThePackageAndItsFiles ) {
    std::vector<std::uint8_t> const root( 64, 0x5A );
    DownloadIdentifier const id( "ab", "SHA-512", DownloadChunkID( AllAsArray( root ) ), { 3 } );
    std::ostringstream idText;
    idText << id;
    PackageFileData const file( "h", "f", 3, idText.str(), "s", 0 );
    EXPECT_EQ( file.downloadIdentifier, id );
    EXPECT_EQ( PackageFileData( "h", "f", 3, "", "s", 0 ).downloadIdentifier, DownloadIdentifier() );
    EXPECT_EQ( PackageFileData( "h", "f", 3, "ERROR", "s", 0 ).downloadIdentifier,
               DownloadIdentifier() );
    EXPECT_EQ( PackageFileData( "h", "f", 3, "%zz x", "s", 0 ).downloadIdentifier,
               DownloadIdentifier() );

    struct {
        char const* what;
        PackageFileData other;
        bool equal;
    } const files[] = {
        { "source and interval ignored", PackageFileData( "h", "f", 3, idText.str(), "t", 9 ), true },
        { "hash", PackageFileData( "H", "f", 3, idText.str(), "s", 0 ), false },
        { "name", PackageFileData( "h", "g", 3, idText.str(), "s", 0 ), false },
        { "size", PackageFileData( "h", "f", 4, idText.str(), "s", 0 ), false },
        { "identifier", PackageFileData( "h", "f", 3, "", "s", 0 ), false },
    };
    for ( auto const& c : files ) {
        SCOPED_TRACE( c.what );
        EXPECT_EQ( file == c.other, c.equal );
    }

    PackageData a = Package( "n", "c" );
    a.id = 4;
    a.lastUpdate = AbsoluteTime( 100 );
    a.files.push_back( file );
    PackageData b = a;
    b.fileTemplates.push_back( PackageFileTemplate( "t", "", "", 0 ) );
    b.parameterValues.push_back( PackageParameterValue( "$1", "x", PackageParameterValue::AllFields ) );
    b.signature = "AB";
    EXPECT_TRUE( a == b );
    b = a;
    b.files.push_back( file );
    EXPECT_FALSE( a == b );
    b = a;
    b.id = 5;
    EXPECT_FALSE( a == b );
    a.lastUpdate = AbsoluteTime( std::numeric_limits<double>::quiet_NaN() );
    EXPECT_FALSE( a == a );
}

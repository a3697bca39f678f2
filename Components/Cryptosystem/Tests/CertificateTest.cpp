// CertificateTest.cpp - certificates, collections and chains over OpenSSL, read from certificates
// that the openssl command made.

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Cryptosystem/ASN1Object.h"
#include "Cryptosystem/OpenSSL/KorvelOpenSSLErrors.h"
#include "Cryptosystem/OpenSSL/OpenSSLCertificate.h"
#include "Cryptosystem/OpenSSL/OpenSSLError.h"
#include "Cryptosystem/OpenSSL/OpenSSLKey.h"
#include "Foundation/StringSink.h"
#include "TestSupport/TestCertificates.h"

namespace {

TestCertificates const& Files() {
    return TestCertificates::Get();
}

OpenSSLCertificate Load( std::string const& name ) {
    TextSource source( Files().Read( name ) );
    return OpenSSLCertificate( static_cast<OctetSource&>( source ) );
}

std::string Pem( std::string const& name ) {
    return Files().Read( name + ".pem" );
}

std::string ChainError( std::string const& text ) {
    try {
        TextSource source( text );
        OpenSSLCertificateChain chain( static_cast<OctetSource&>( source ) );
        return "no error";
    } catch ( OpenSSLCertificateChain::InvalidCertificateChain const& error ) {
        return error.what();
    }
}

TEST( CertificateTest, ReadsFieldsFromPEMAndDER ) {
    TextSource pem( Pem( "leaf" ) + "trailing text\n" );
    OpenSSLCertificate leaf( static_cast<OctetSource&>( pem ) );
    TextSource der( Files().Read( "leaf.der" ) );
    OpenSSLCertificate fromDER( static_cast<OctetSource&>( der ) );

    EXPECT_EQ( "/CN=leaf.example", leaf.GetSubject().MakeString()->GetString() );
    EXPECT_EQ( "/CN=Test Intermediate", leaf.GetIssuer().MakeString()->GetString() );
    EXPECT_EQ( 3u, leaf.GetVersion() );
    EXPECT_FALSE( leaf.IsCA() );
    EXPECT_EQ( std::string( leaf.GetFingerprint() ), fromDER.GetFingerprint() );
    std::string fingerprint = leaf.GetFingerprint();
    EXPECT_EQ( 40u, fingerprint.size() );
    for ( char c : fingerprint ) {
        EXPECT_TRUE( std::isdigit( c ) || ( c >= 'a' && c <= 'f' ) ) << fingerprint;
    }
    double span = leaf.GetNotAfterDate().Seconds() - leaf.GetNotBeforeDate().Seconds();
    EXPECT_EQ( 365 * 86400.0, span );

    // Serial numbers in upper-case hexadecimal, negative ones with a sign.
    EXPECT_EQ( "01AB", std::string( Load( "intermediate.pem" ).GetSerialNumber() ) );
    EXPECT_EQ( "-05", std::string( leaf.GetSerialNumber() ) );
    EXPECT_EQ( "01", std::string( Load( "root.pem" ).GetSerialNumber() ) );

    // The PEM written back reads as the same certificate.
    StringSink sink;
    leaf.WritePEM( sink );
    EXPECT_EQ( Pem( "leaf" ), sink.GetString() );

    TextSource nothing( "no certificate here" );
    EXPECT_THROW( OpenSSLCertificate( static_cast<OctetSource&>( nothing ) ),
                  OpenSSLCertificate::NoCertificateFound );
    TextSource damaged( "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" );
    EXPECT_THROW( OpenSSLCertificate( static_cast<OctetSource&>( damaged ) ),
                  OpenSSLCertificate::NoCertificateFound );
    EXPECT_THROW( OpenSSLCertificate( static_cast<X509*>( nullptr ) ),
                  OpenSSLCertificate::NoCertificateFound );
    EXPECT_EQ( 0u, ERR_peek_error() );
}

TEST( CertificateTest, FindsExtensionsByIndexAndName ) {
    OpenSSLCertificate leaf = Load( "leaf.pem" );
    unsigned const count = leaf.GetExtensionCount();  // with the key identifiers openssl adds
    ASSERT_LE( 3u, count );
    EXPECT_TRUE( leaf.HasExtension( "subjectAltName" ) );
    EXPECT_TRUE( leaf.HasExtension( "2.5.29.17" ) );
    EXPECT_FALSE( leaf.HasExtension( "keyUsage" ) );
    EXPECT_EQ( "DNS: leaf.example, DNS: www.leaf.example, Email: admin@leaf.example",
               leaf.GetExtension( "subjectAltName" ).MakeStringValue()->GetString() );
    Owned<ASN1BasicConstraints*> constraints =
        leaf.GetExtension( "basicConstraints" ).DecodeAsBasicConstraints();
    EXPECT_FALSE( constraints->IsCA() );
    EXPECT_TRUE( leaf.GetExtension( "basicConstraints" ).IsCritical() );

    EXPECT_THROW( leaf.GetExtension( count ), OpenSSLCertificate::NoSuchExtensionFound );
    EXPECT_THROW( leaf.GetExtension( "keyUsage" ), OpenSSLCertificate::NoSuchExtensionFound );
    try {
        leaf.HasExtension( "1.3.6.1.4.1.58213.98.1" );
        ADD_FAILURE() << "an unregistered identifier was accepted";
    } catch ( OpenSSLCertificateExtension::InvalidExtensionName const& error ) {
        EXPECT_STREQ( "InvalidExtensionName:  No NID found for name '1.3.6.1.4.1.58213.98.1'",
                      error.what() );
    }
}

TEST( CertificateTest, ChecksIssuersAndClones ) {
    OpenSSLCertificate root = Load( "root.pem" );
    OpenSSLCertificate intermediate = Load( "intermediate.pem" );
    OpenSSLCertificate leaf = Load( "leaf.pem" );
    EXPECT_TRUE( root.IsCA() );
    EXPECT_TRUE( intermediate.IsSignedBy( root.GetPublicKey() ) );
    EXPECT_FALSE( leaf.IsSignedBy( root.GetPublicKey() ) );
    EXPECT_TRUE( leaf.IsSignedBy( intermediate.GetPublicKey() ) );
    EXPECT_EQ( 0u, ERR_peek_error() );

    Owned<Certificate*> clone( leaf.NewClone() );
    EXPECT_EQ( std::string( leaf.GetFingerprint() ), clone->GetFingerprint() );
    EXPECT_TRUE( clone->GetSubject().Equals( leaf.GetSubject() ) );
    EXPECT_TRUE( clone->GetIssuer().Equals( intermediate.GetSubject() ) );
}

TEST( CertificateTest, OutlivesWhatItWasMadeFromAndSharesItsKeyBetweenThreads ) {
    Owned<Certificate*> clone;
    {
        OpenSSLCertificate leaf = Load( "leaf.pem" );
        clone.Reset( leaf.NewClone() );
    }
    std::string const fingerprint =
        OpenSSLCertificate( *dynamic_cast<OpenSSLCertificate&>( *clone ).GetX509() )
            .GetPublicKey()
            .GetFingerprintSHA512()
            ->GetString();
    EXPECT_EQ( 128u, fingerprint.size() );

    // The key object is made once, on first use, whichever thread asks first.
    std::vector<PublicKey const*> seen( 4 );
    std::vector<std::thread> threads;
    for ( std::size_t i = 0; i < seen.size(); ++i ) {
        threads.emplace_back( [&, i] { seen[i] = &clone->GetPublicKey(); } );
    }
    for ( std::thread& thread : threads ) {
        thread.join();
    }
    for ( PublicKey const* key : seen ) {
        EXPECT_EQ( seen[0], key );
    }
    EXPECT_EQ( fingerprint, seen[0]->GetFingerprintSHA512()->GetString() );
}

TEST( CertificateCollectionTest, ReadsSeveralPEMBlocksAndRefusesEverythingElse ) {
    TextSource empty( "" );
    EXPECT_EQ(
        0u,
        OpenSSLCertificateCollection( static_cast<OctetSource&>( empty ) ).GetCertificateCount() );

    TextSource two( Pem( "leaf" ) + Pem( "root" ) + "a line of other text\n" );
    OpenSSLCertificateCollection collection( static_cast<OctetSource&>( two ) );
    ASSERT_EQ( 2u, collection.GetCertificateCount() );
    EXPECT_EQ( "/CN=leaf.example",
               collection.GetCertificate( 0 ).GetSubject().MakeString()->GetString() );
    EXPECT_EQ( "/CN=Test Root/O=Korvel Tests",
               collection.GetCertificate( 1 ).GetSubject().MakeString()->GetString() );
    EXPECT_EQ( 0u, ERR_peek_error() );
    EXPECT_THROW( collection.GetCertificate( 2 ), OpenSSLCertificateCollection::InvalidIndex );

    StringSink sink;
    collection.WritePEM( sink );
    EXPECT_EQ( Pem( "leaf" ) + Pem( "root" ), sink.GetString() );
    Owned<CertificateCollection*> clone( collection.NewClone() );
    EXPECT_EQ( 2u, clone->GetCertificateCount() );

    struct {
        char const* what;
        std::string text;
    } const refused[] = {
        { "text without a PEM block", "just some text\n" },
        { "a damaged block after a good one",
          Pem( "leaf" ) + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" },
        { "DER", Files().Read( "leaf.der" ) },
    };

    for ( auto const& c : refused ) {
        SCOPED_TRACE( c.what );
        TextSource source( c.text );
        try {
            OpenSSLCertificateCollection( static_cast<OctetSource&>( source ) );
            ADD_FAILURE() << "accepted";
        } catch ( OpenSSLError const& error ) {
            EXPECT_EQ(
                0u,
                std::string( error.what() ).rfind( "Failed to parse certificate collection", 0 ) )
                << error.what();
        }
        EXPECT_EQ( 0u, ERR_peek_error() );
    }
}

TEST( CertificateChainTest, ChecksOrderIssuersAndCompleteness ) {
    std::string const leaf = Pem( "leaf" );
    std::string const intermediate = Pem( "intermediate" );
    std::string const root = Pem( "root" );

    struct {
        char const* what;
        std::string text;
        unsigned count;
        bool complete;
    } const valid[] = {
        { "leaf, intermediate, root", leaf + intermediate + root, 3, true },
        { "without the root", leaf + intermediate, 2, false },
        { "a lone self-signed root", root, 1, true },
        { "a lone issued certificate", leaf, 1, false },
    };

    for ( auto const& c : valid ) {
        SCOPED_TRACE( c.what );
        TextSource source( c.text );
        OpenSSLCertificateChain chain( static_cast<OctetSource&>( source ) );
        EXPECT_EQ( c.count, chain.GetCertificateCount() );
        EXPECT_EQ( c.complete, chain.IsComplete() );
        Owned<CertificateChain*> clone( chain.NewClone() );
        EXPECT_EQ( c.complete, clone->IsComplete() );
    }

    std::string const prefix = "InvalidCertificateChain:  ";
    EXPECT_EQ( prefix + "Chain may not be empty", ChainError( "" ) );
    EXPECT_EQ( prefix + "Issuer certificate 1 is not a CA", ChainError( leaf + Pem( "other" ) ) );
    // A leaf whose signature bytes were changed.
    std::string der = Files().Read( "leaf.der" );
    der[der.size() - 5] ^= 1;
    TextSource tamperedSource( der );
    StringSink tampered;
    OpenSSLCertificate( static_cast<OctetSource&>( tamperedSource ) ).WritePEM( tampered );
    std::string invalid = ChainError( tampered.GetString() + intermediate );
    EXPECT_EQ( 0u, invalid.rfind( prefix + "Signature is invalid on certificate 0", 0 ) )
        << invalid;
    EXPECT_EQ( prefix + "Certificate 0 was not issued by certificate 1: Error 29: " +
                   X509_verify_cert_error_string( 29 ),
               ChainError( leaf + root + intermediate ) );
    EXPECT_EQ( 0u, ERR_peek_error() );
}

TEST( CertificateChainTest, StackBuilderMakesChainsAndCollections ) {
    OpenSSLCertificate leaf = Load( "leaf.pem" );
    TextSource upper( Pem( "intermediate" ) + Pem( "root" ) );
    OpenSSLCertificateChain issuers( static_cast<OctetSource&>( upper ) );
    OpenSSLCertificateStackBuilder builder;
    builder.PushBack( leaf ).PushBack( issuers );
    Owned<OpenSSLCertificateChain*> chain = builder.BuildChain();
    EXPECT_EQ( 3u, chain->GetCertificateCount() );
    EXPECT_TRUE( chain->IsComplete() );
    EXPECT_EQ( 3u, builder.BuildCollection()->GetCertificateCount() );
}

TEST( CertificateChainTest, MapsVerificationCodesByOpenSSLName ) {
    struct {
        int openSSLCode;
        int systemCode;
    } const cases[] = {
        { X509_V_OK, 0 },
        { X509_V_ERR_CERT_HAS_EXPIRED, 11 },
        { X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, 20 },
        { X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, 21 },
        { X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, 22 },
        { X509_V_ERR_INVALID_CA, 25 },           // 79 in OpenSSL 3
        { X509_V_ERR_NO_ISSUER_PUBLIC_KEY, 1 },  // OpenSSL 3's 24, unknown to the system
        { X509_V_ERR_PATH_LOOP, 1 },             // 55
        { X509_V_ERR_CRL_PATH_VALIDATION_ERROR, 55 },
        { X509_V_ERR_HOSTNAME_MISMATCH, 62 },
        { X509_V_ERR_IP_ADDRESS_MISMATCH, 64 },
        { X509_V_ERR_INVALID_CALL, 65 },                  // 69 in OpenSSL 3
        { X509_V_ERR_STORE_LOOKUP, 66 },                  // 70
        { X509_V_ERR_PROXY_SUBJECT_NAME_VIOLATION, 67 },  // 72
        { X509_V_ERR_DANE_NO_MATCH, 1 },                  // 65
        { X509_V_ERR_EE_KEY_TOO_SMALL, 1 },               // 66
        { X509_V_ERR_EC_KEY_EXPLICIT_PARAMS, 1 },         // 94
        { 95, 1 },
        { -1, 1 },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.openSSLCode );
        EXPECT_EQ( c.systemCode,
                   OpenSSLCertificateChainValidationContext::SystemErrorCode( c.openSSLCode ) );
    }
}

// What a validator saw at one call, and how it answers.
struct Seen {
    bool preverified;
    int code;
    unsigned depth;
    unsigned chainLength;
    bool complete;

    bool operator==( Seen const& ) const = default;
};

class RecordingValidator : public OpenSSLVerifyCertCallback {
public:
    enum class Answer { kAccept, kReject, kRaise };

    explicit RecordingValidator( Answer answer ) : m_answer( answer ) {}

    bool IsCertValid( bool preverified, X509_STORE_CTX* context ) override {
        OpenSSLCertificateChainValidationContext view( context );
        seen.push_back( { preverified, view.GetErrorCode(), view.GetErrorDepth(),
                          view.GetChain().GetCertificateCount(), view.GetChain().IsComplete() } );
        if ( m_answer == Answer::kRaise ) {
            throw DetailedException( "validator gave up" );
        }
        return m_answer == Answer::kAccept;
    }

    std::vector<Seen> seen;

private:
    Answer m_answer;
};

// A TLS client and a server that presents leaf and intermediate, joined by a memory BIO pair.
class TLSPair {
public:
    explicit TLSPair( bool trustRoot ) {
        Files().Write( "served.pem", Pem( "leaf" ) + Pem( "intermediate" ) );
        m_server = SSL_CTX_new( TLS_server_method() );
        m_client = SSL_CTX_new( TLS_client_method() );
        EXPECT_EQ( 1, SSL_CTX_use_certificate_chain_file( m_server,
                                                          Files().Path( "served.pem" ).c_str() ) );
        EXPECT_EQ( 1, SSL_CTX_use_PrivateKey_file( m_server, Files().Path( "leaf.key" ).c_str(),
                                                   SSL_FILETYPE_PEM ) );
        if ( trustRoot ) {
            EXPECT_EQ( 1, SSL_CTX_load_verify_locations(
                              m_client, Files().Path( "root.pem" ).c_str(), nullptr ) );
        }
    }

    ~TLSPair() {
        SSL_CTX_free( m_server );
        SSL_CTX_free( m_client );
    }

    SSL_CTX* Client() const { return m_client; }

    // True when both sides finish the handshake.
    bool Handshake() {
        SSL* client = SSL_new( m_client );
        SSL* server = SSL_new( m_server );
        BIO* clientBIO = nullptr;
        BIO* serverBIO = nullptr;
        BIO_new_bio_pair( &clientBIO, 0, &serverBIO, 0 );
        SSL_set_bio( client, clientBIO, clientBIO );
        SSL_set_bio( server, serverBIO, serverBIO );
        SSL_set_connect_state( client );
        SSL_set_accept_state( server );
        bool done = false;
        bool failed = false;
        for ( int round = 0; round < 20 && !done && !failed; ++round ) {
            int c = SSL_do_handshake( client );
            int s = SSL_do_handshake( server );
            done = c == 1 && s == 1;
            for ( auto [ssl, result] : { std::pair( client, c ), std::pair( server, s ) } ) {
                int error = SSL_get_error( ssl, result );
                if ( result != 1 && error != SSL_ERROR_WANT_READ &&
                     error != SSL_ERROR_WANT_WRITE ) {
                    failed = true;
                }
            }
        }
        SSL_free( client );
        SSL_free( server );
        return done && !failed;
    }

private:
    SSL_CTX* m_server;
    SSL_CTX* m_client;
};

// The reasons of the system's own errors on OpenSSL's queue, which is drained.
std::vector<int> KorvelReasons() {
    std::vector<int> reasons;
    while ( unsigned long error = ERR_get_error() ) {
        if ( ERR_GET_LIB( error ) == KorvelOpenSSLLibraryNumber() ) {
            reasons.push_back( ERR_GET_REASON( error ) );
        }
    }
    return reasons;
}

TEST( CertificateValidatorTest, SeesTheChainOpenSSLBuiltAndDecides ) {
    {
        TLSPair pair( true );
        RecordingValidator validator( RecordingValidator::Answer::kAccept );
        validator.Install( pair.Client(), SSL_VERIFY_PEER );
        EXPECT_TRUE( pair.Handshake() );
        EXPECT_EQ(
            ( std::vector<Seen>{
                { true, 0, 2, 3, true }, { true, 0, 1, 3, true }, { true, 0, 0, 3, true } } ),
            validator.seen );
    }
    {
        // Without the root the issuer of the intermediate is not found locally: system 21.
        TLSPair pair( false );
        RecordingValidator validator( RecordingValidator::Answer::kReject );
        validator.Install( pair.Client(), SSL_VERIFY_PEER );
        EXPECT_FALSE( pair.Handshake() );
        ASSERT_EQ( 1u, validator.seen.size() );
        EXPECT_EQ( ( Seen{ false, 21, 1, 2, false } ), validator.seen[0] );
        ERR_clear_error();
    }
    {
        // Whatever the validator raises stays out of OpenSSL and rejects the certificate.
        TLSPair pair( true );
        RecordingValidator validator( RecordingValidator::Answer::kRaise );
        validator.Install( pair.Client(), SSL_VERIFY_PEER );
        EXPECT_FALSE( pair.Handshake() );
        EXPECT_EQ( 1u, validator.seen.size() );
        ERR_clear_error();
    }
    EXPECT_EQ( 0u, ERR_peek_error() );
}

// The trampoline called as OpenSSL calls it, for a store context of a TLS connection.
class TrampolineCall {
public:
    TrampolineCall()
        : m_context( SSL_CTX_new( TLS_client_method() ) ),
          m_ssl( SSL_new( m_context ) ),
          m_leaf( Load( "leaf.pem" ).CloneCert() ),
          m_store( NewX509Store() ),
          m_storeContext( NewX509StoreContext() ) {
        X509_STORE_CTX_init( m_storeContext.Get(), m_store.Get(), m_leaf->GetX509(), nullptr );
        X509_STORE_CTX_set_ex_data( m_storeContext.Get(), SSL_get_ex_data_X509_STORE_CTX_idx(),
                                    m_ssl );
    }

    ~TrampolineCall() {
        SSL_free( m_ssl );
        SSL_CTX_free( m_context );
    }

    SSL_CTX* Context() const { return m_context; }

    int Call( int preverified ) const {
        return OpenSSLVerifyCertCallback::Trampoline( preverified, m_storeContext.Get() );
    }

private:
    SSL_CTX* m_context;
    SSL* m_ssl;
    Owned<OpenSSLCertificate*> m_leaf;
    Owned<X509_STORE*, DisposeX509_STORE> m_store;
    Owned<X509_STORE_CTX*, DisposeX509_STORE_CTX> m_storeContext;
};

// Answers with the pre-verification result, or raises.
class PlainValidator : public OpenSSLVerifyCertCallback {
public:
    explicit PlainValidator( bool raise ) : m_raise( raise ) {}

    bool IsCertValid( bool preverified, X509_STORE_CTX* ) override {
        if ( m_raise ) {
            throw DetailedException( "validator gave up" );
        }
        return preverified;
    }

private:
    bool m_raise;
};

TEST( CertificateValidatorTest, TrampolineTurnsFailuresIntoRejectionsAndQueuedErrors ) {
    TrampolineCall call;
    EXPECT_EQ( 0, call.Call( 1 ) );
    EXPECT_EQ( std::vector<int>{ KORVEL_R_CALLBACK_SELF_POINTER_IS_NULL }, KorvelReasons() );

    PlainValidator passing( false );
    passing.Install( call.Context(), SSL_VERIFY_PEER );
    EXPECT_EQ( 1, call.Call( 1 ) );
    EXPECT_EQ( 0, call.Call( 0 ) );
    EXPECT_EQ( 0u, ERR_peek_error() );

    PlainValidator raising( true );
    raising.Install( call.Context(), SSL_VERIFY_PEER );
    EXPECT_EQ( 0, call.Call( 1 ) );
    std::string errors = OpenSSLErrors::GetErrorString();
    EXPECT_NE( std::string::npos, errors.find( "[validator gave up]" ) ) << errors;
}

}  // namespace

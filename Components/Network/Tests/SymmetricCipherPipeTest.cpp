// SymmetricCipherPipeTest.cpp - the symmetric-cipher envelopes, checked against python3's AESGCM
// as an independent peer, split deliveries, limits, tampering and the accepting side.

#include "Network/SymmetricCipherPipe.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Cryptosystem/Keys.h"
#include "Cryptosystem/KorvelCryptosystemStartup.h"
#include "Foundation/Hex.h"
#include "Foundation/OctetRangeSource.h"
#include "Runtime/Cryptosystem.h"
#include "Runtime/Posix/ThreadModel.h"
#include "TestSupport/TestCertificates.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Range<std::uint8_t const*> RangeOf( Bytes const& bytes ) {
    return Range<std::uint8_t const*>( bytes.data(), bytes.data() + bytes.size() );
}

Range<std::uint8_t const*> RangeOf( std::string const& text ) {
    auto const* p = reinterpret_cast<std::uint8_t const*>( text.data() );
    return Range<std::uint8_t const*>( p, p + text.size() );
}

std::string Hex( Bytes const& bytes ) {
    static char const digits[] = "0123456789abcdef";
    std::string text;
    for ( std::uint8_t b : bytes ) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

Bytes Unhex( std::string text ) {
    while ( !text.empty() && ( text.back() == '\n' || text.back() == ' ' ) ) {
        text.pop_back();
    }
    std::vector<unsigned char> const bytes = HexDecode( text );
    return Bytes( bytes.begin(), bytes.end() );
}

class RecordingEndpoint : public MessageEndpoint {
public:
    void Send( Range<std::uint8_t const*> data ) override {
        sends.emplace_back( data.begin(), data.end() );
    }

    void Shutdown() override {}

    std::shared_ptr<MessageEndpoint> GetSharedEndpoint() override { return nullptr; }

    Bytes All() const {
        Bytes all;
        for ( Bytes const& send : sends ) {
            all.insert( all.end(), send.begin(), send.end() );
        }
        return all;
    }

    std::vector<Bytes> sends;
};

// Records each clear delivery; answers "ping" with "pong" and asks to close on "quit".
class RecordingStream : public StreamPump::Stream {
public:
    int Receive( Range<std::uint8_t const*> data,
                 MessageEndpoint& endpoint,
                 StopInterface* ) override {
        if ( data.empty() ) {
            ++ends;
            return 1;
        }
        deliveries.emplace_back( data.begin(), data.end() );
        if ( deliveries.back() == "ping" ) {
            endpoint.Send( RangeOf( std::string( "pong" ) ) );
        }
        return deliveries.back() == "quit" ? 1 : 0;
    }

    std::vector<std::string> deliveries;
    int ends = 0;
};

// Seals and opens records the way an independently written peer would.
char const ORACLE[] = R"(import sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives import hashes, serialization
def field(tag, data):
    n, v = len(data), b''
    while True:
        b = n & 0x7f; n >>= 7
        if n: v += bytes([b | 0x80])
        else: v += bytes([b]); break
    return bytes([tag]) + v + data
def fields(env):
    out, i = {}, 0
    while i < len(env):
        tag = env[i]; i += 1
        if tag == 0x08: out[1] = env[i]; i += 1; continue
        n, s = 0, 0
        while True:
            b = env[i]; i += 1; n |= (b & 0x7f) << s; s += 7
            if b < 0x80: break
        out[tag >> 3] = env[i:i + n]; i += n
    return out
cmd = sys.argv[1]
if cmd == 'key':
    key = serialization.load_pem_private_key(open(sys.argv[2], 'rb').read(), None).public_key()
    der = key.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    h = hashes.Hash(hashes.SHA512()); h.update(der); print(h.finalize()[:32].hex())
elif cmd == 'open':
    key, data = bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3])
    assert data[:2] == b'\xff\xfc'
    i, out = 2, []
    while i < len(data):
        n = int.from_bytes(data[i:i + 4], 'big'); env = fields(data[i + 4:i + 4 + n]); i += 4 + n
        assert env[1] == 0 and len(env[2]) == 12 and len(env[4]) == 16
        out.append(AESGCM(key).decrypt(env[2], env[3] + env[4], None).hex())
    print(' '.join(out))
elif cmd == 'seal':
    key, iv, clear = bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3]), bytes.fromhex(sys.argv[4])
    sealed = AESGCM(key).encrypt(iv, clear, None)
    env = bytes([0x08, 0]) + field(0x12, iv) + field(0x1A, sealed[:-16]) + field(0x22, sealed[-16:])
    print((b'\xff\xfc' + len(env).to_bytes(4, 'big') + env).hex())
)";

class SymmetricCipherPipeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        try {
            KorvelCryptosystem();
        } catch ( std::exception const& ) {
            InitializeCryptosystemNoFIPS();
        }
        s_files = &TestCertificates::Get();
        s_files->Write( "oracle.py", ORACLE );
        for ( char const* name : { "wire-one", "wire-other" } ) {
            s_files->Run(
                std::string(
                    "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " ) +
                name + ".pem" );
        }
    }

    static SymmetricKey KeyOf( std::string const& name ) {
        std::string const pem = s_files->Read( name + ".pem" );
        OctetRangeSource source( RangeOf( pem ) );
        Owned<PrivateKey*> privateKey(
            KorvelCryptosystem()->NewPrivateKey( source, EmptyOctetRange() ) );
        Owned<PublicKey*> publicKey( privateKey->NewPublicKey() );
        return DeriveSymmetricKey( *publicKey, SymmetricCipher::AES256GCM );
    }

    static std::string Oracle( std::string const& arguments ) {
        return s_files->Output( "python3 oracle.py " + arguments );
    }

    static Bytes KeyBytes( SymmetricKey const& key ) {
        return Bytes( key.GetKey().begin(), key.GetKey().end() );
    }

    // A record sealed by the oracle.
    static Bytes Sealed( SymmetricKey const& key, std::string const& clear ) {
        return Unhex( Oracle( "seal " + Hex( KeyBytes( key ) ) + " " + Hex( Bytes( 12, 7 ) ) + " " +
                              Hex( Bytes( clear.begin(), clear.end() ) ) ) );
    }

    Posix::ThreadModel threadModel;
    SymmetricKey key = KeyOf( "wire-one" );
    std::shared_ptr<SymmetricCipherEndpoint::State> state =
        std::make_shared<SymmetricCipherEndpoint::State>( threadModel, key );

    static TestCertificates const* s_files;
};

TestCertificates const* SymmetricCipherPipeTest::s_files = nullptr;

TEST_F( SymmetricCipherPipeTest, TheKeyIsTheStartOfTheSha512OfThePublicKeyInfo ) {
    EXPECT_EQ( Unhex( Oracle( "key wire-one.pem" ) ), KeyBytes( key ) );
    EXPECT_NE( KeyBytes( key ), KeyBytes( KeyOf( "wire-other" ) ) );
}

TEST_F( SymmetricCipherPipeTest, SentRecordsHaveTheExactLayoutAndOpenWithAnIndependentAesGcm ) {
    RecordingEndpoint plain;
    SymmetricCipherEndpoint endpoint( state, plain );
    endpoint.Send( RangeOf( std::string( "A" ) ) );
    std::string const longer( 14000, 'z' );
    endpoint.Send( RangeOf( longer ) );

    ASSERT_EQ( 3u, plain.sends.size() );
    EXPECT_EQ( ( Bytes{ 0xFF, 0xFC } ), plain.sends[0] );
    Bytes const& first = plain.sends[1];
    ASSERT_EQ( 4u + 37u, first.size() );
    EXPECT_EQ( ( Bytes{ 0, 0, 0, 37, 0x08, 0x00, 0x12, 0x0C } ),
               Bytes( first.begin(), first.begin() + 8 ) );
    // 14,000 clear bytes: a two-byte varint of their length.
    EXPECT_EQ( 4u + 14000u + 35u + 2u, plain.sends[2].size() );

    std::string const opened =
        Oracle( "open " + Hex( KeyBytes( key ) ) + " " + Hex( plain.All() ) );
    EXPECT_EQ( Hex( Bytes{ 'A' } ) + " " + Hex( Bytes( longer.begin(), longer.end() ) ) + "\n",
               opened );
}

TEST_F( SymmetricCipherPipeTest, AnEmptySendSendsOnlyTheIdentifierAndOnlyOnce ) {
    RecordingEndpoint plain;
    SymmetricCipherEndpoint endpoint( state, plain );
    endpoint.Send( Range<std::uint8_t const*>() );
    endpoint.Send( Range<std::uint8_t const*>() );
    EXPECT_EQ( std::vector<Bytes>{ ( Bytes{ 0xFF, 0xFC } ) }, plain.sends );
}

TEST_F( SymmetricCipherPipeTest, EveryEnvelopeCarriesAFreshIv ) {
    RecordingEndpoint plain;
    SymmetricCipherEndpoint endpoint( state, plain );
    std::set<Bytes> ivs;
    for ( int i = 0; i < 20; ++i ) {
        endpoint.Send( RangeOf( std::string( "same" ) ) );
        Bytes const& record = plain.sends.back();
        ivs.insert( Bytes( record.begin() + 8, record.begin() + 20 ) );
    }
    EXPECT_EQ( 20u, ivs.size() );
}

TEST_F( SymmetricCipherPipeTest, OpensPeerRecordsSplitAtEveryByteAsOneDelivery ) {
    Bytes const record = Sealed( key, "hello" );
    for ( std::size_t cut = 1; cut < record.size(); ++cut ) {
        auto inner = std::make_shared<RecordingStream>();
        SymmetricCipherPipe pipe( key, inner, state );
        RecordingEndpoint plain;
        EXPECT_EQ( 0,
                   pipe.Receive( Range<std::uint8_t const*>( record.data(), record.data() + cut ),
                                 plain, nullptr ) );
        EXPECT_EQ( 0, pipe.Receive( Range<std::uint8_t const*>( record.data() + cut,
                                                                record.data() + record.size() ),
                                    plain, nullptr ) );
        EXPECT_EQ( std::vector<std::string>{ "hello" }, inner->deliveries ) << cut;
    }
}

TEST_F( SymmetricCipherPipeTest,
        TwoRecordsInOneDeliveryReachTheInnerStreamInOrderAndRepliesAreSealed ) {
    Bytes stream = Sealed( key, "ping" );
    Bytes const second = Sealed( key, "two" );
    stream.insert( stream.end(), second.begin() + 2, second.end() );
    auto inner = std::make_shared<RecordingStream>();
    SymmetricCipherPipe pipe( key, inner, state );
    RecordingEndpoint plain;
    EXPECT_EQ( 0, pipe.Receive( RangeOf( stream ), plain, nullptr ) );
    EXPECT_EQ( ( std::vector<std::string>{ "ping", "two" } ), inner->deliveries );
    EXPECT_EQ( Hex( Bytes{ 'p', 'o', 'n', 'g' } ) + "\n",
               Oracle( "open " + Hex( KeyBytes( key ) ) + " " + Hex( plain.All() ) ) );

    EXPECT_EQ( 1, pipe.Receive( Range<std::uint8_t const*>(), plain, nullptr ) );
    EXPECT_EQ( 1, inner->ends );
}

TEST_F( SymmetricCipherPipeTest, AfterTheInnerStreamClosesTheRestIsDropped ) {
    Bytes stream = Sealed( key, "quit" );
    Bytes const later = Sealed( key, "later" );
    stream.insert( stream.end(), later.begin() + 2, later.end() );
    auto inner = std::make_shared<RecordingStream>();
    SymmetricCipherPipe pipe( key, inner, state );
    RecordingEndpoint plain;
    EXPECT_EQ( 1, pipe.Receive( RangeOf( stream ), plain, nullptr ) );
    EXPECT_EQ( 1,
               pipe.Receive( RangeOf( Bytes( later.begin() + 2, later.end() ) ), plain, nullptr ) );
    EXPECT_EQ( std::vector<std::string>{ "quit" }, inner->deliveries );
}

TEST_F( SymmetricCipherPipeTest, RefusesOversizedUndecodableAndForgedRecordsBeforeTheInnerStream ) {
    Bytes const good = Sealed( key, "secret" );
    Bytes flipped = good;
    flipped[flipped.size() - 20] ^= 1;  // inside the cipher text
    Bytes const foreign = Sealed( KeyOf( "wire-other" ), "secret" );

    struct Case {
        char const* name;
        Bytes bytes;
        char const* text;  // null where only the failure matters
    };

    Case const cases[] = {
        { "length one past the limit",
          { 0xFF, 0xFC, 0x00, 0x02, 0x00, 0x01 },
          "SymmetricCipher envelope too big" },
        { "undecodable envelope",
          { 0xFF, 0xFC, 0x00, 0x00, 0x00, 0x02, 0xFF, 0xFF },
          "Failed to deserialize SymmetricCipher envelope" },
        { "flipped cipher-text bit", flipped, nullptr },
        { "another public key", foreign, nullptr },
    };
    for ( Case const& c : cases ) {
        auto inner = std::make_shared<RecordingStream>();
        SymmetricCipherPipe pipe( key, inner, state );
        RecordingEndpoint plain;
        try {
            pipe.Receive( RangeOf( c.bytes ), plain, nullptr );
            ADD_FAILURE() << c.name << ": accepted";
        } catch ( std::exception const& e ) {
            if ( c.text != nullptr ) {
                EXPECT_STREQ( c.text, e.what() ) << c.name;
            }
        }
        EXPECT_TRUE( inner->deliveries.empty() ) << c.name;
    }

    // The largest length is accepted and waits for its body.
    SymmetricCipherPipe pipe( key, std::make_shared<RecordingStream>(), state );
    RecordingEndpoint plain;
    EXPECT_EQ( 0, pipe.Receive( RangeOf( Bytes{ 0xFF, 0xFC, 0x00, 0x02, 0x00, 0x00, 0x0A } ), plain,
                                nullptr ) );
}

TEST_F( SymmetricCipherPipeTest,
        TheDescriptorRecognisesTheIdentifierAndGivesEachConnectionItsOwnState ) {
    SymmetricCipherProtocolDescriptor descriptor( threadModel, key );
    EXPECT_EQ( 2u, descriptor.RequiredBytes() );

    struct Case {
        Bytes bytes;
        bool matches;
    };

    Case const cases[] = { { {}, false },
                           { { 0xFF }, false },
                           { { 0xFF, 0xFB }, false },
                           { { 0xFC, 0xFF }, false },
                           { { 0xFF, 0xFC }, true },
                           { { 0xFF, 0xFC, 0x00 }, true } };
    for ( Case const& c : cases ) {
        EXPECT_EQ( c.matches, descriptor.HeaderMatches( RangeOf( c.bytes ) ) ) << Hex( c.bytes );
    }
    Bytes const record = Sealed( key, "ping" );
    for ( int connection = 0; connection < 2; ++connection ) {
        auto inner = std::make_shared<RecordingStream>();
        std::shared_ptr<StreamPump::Stream> const stream = descriptor.GetStream( inner );
        RecordingEndpoint plain;
        EXPECT_EQ( 0, stream->Receive( RangeOf( record ), plain, nullptr ) );
        // Each connection's first reply carries the identifier.
        ASSERT_EQ( 2u, plain.sends.size() ) << connection;
        EXPECT_EQ( ( Bytes{ 0xFF, 0xFC } ), plain.sends[0] );
    }
}

}  // namespace

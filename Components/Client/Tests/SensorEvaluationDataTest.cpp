// SensorEvaluationDataTest.cpp - sensor definitions: content hashes, signature strings, real
// signatures, parameters, add-sensor messages, the older store's record and API type names.

#include "Client/Sensors/SensorEvaluationData.h"

#include <cctype>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "Client/Questions/HashedString.h"
#include "Cryptosystem/Authentication.h"
#include "Cryptosystem/HashAlgorithms.h"
#include "Cryptosystem/Keys.h"
#include "Cryptosystem/Tests/CryptosystemTestSupport.h"
#include "Foundation/Hex.h"
#include "Messages/ContentMessages.h"
#include "Protobuf/Crypto.pb.h"
#include "TestSupport/CapturedLog.h"
#include "XML/SOAPExceptions.h"

namespace {

SensorEvaluationData MakeSensor( std::string const& name,
                                 std::string const& query,
                                 double weight = 0,
                                 std::uint32_t whatHash = 0 ) {
    SensorEvaluationData sensor( name, query, false, true, false, false, TimeDifference( 900 ), 4,
                                 1, weight, 0, whatHash );
    sensor.SetContentHash();
    return sensor;
}

// One key pair for the whole binary.
PrivateKey const& SigningKey() {
    static OwnedPrivateKey const key = [] {
        CryptoTest::InstallCryptosystem();
        std::unique_ptr<KeyBuilder> builder( KorvelCryptosystem()->NewKeyBuilder( Crypto::EC ) );
        return builder->SetEllipticCurve( Crypto::PRIME256V1 ).Generate();
    }();
    return *key;
}

std::unique_ptr<PublicKey const> VerifyingKey() {
    return std::unique_ptr<PublicKey const>( SigningKey().NewPublicKey() );
}

// The upper-case hexadecimal signature the server would send.
std::string Sign( std::string const& text ) {
    std::unique_ptr<AuthenticationCreator> signer( SigningKey().NewSigner( GetProtocol314Hash() ) );
    std::vector<std::uint8_t> out( signer->MaximumTokenSize() );
    SplitRange<std::uint8_t*> written =
        signer->CreateToken( SplitRange<std::uint8_t*>( AllAsArray( out ) ), AsOctets( text ) );
    std::string hex = HexEncode( written.Fore() );
    for ( char& c : hex ) {
        c = static_cast<char>( std::toupper( static_cast<unsigned char>( c ) ) );
    }
    return hex;
}

}  // namespace

TEST( SensorEvaluationDataTest, ContentHashesMatchIndependentComputations ) {
    // Golden values from an independent FNV-1a computation over the 32 big-endian bytes.
    SensorEvaluationData computerName = MakeSensor( "Computer Name", "hostname" );
    EXPECT_EQ( 0xCB36400Bu, computerName.what_hash );
    EXPECT_EQ( 4116998436u, computerName.content_hash );

    SensorEvaluationData weighted( "x", "", false, false, false, false, TimeDifference( 3600.9 ), 1,
                                   3, 1.5, 0, 0x12345678 );
    EXPECT_EQ( 2391245784u, CalculateContentHash( weighted ) );
}

TEST( SensorEvaluationDataTest, OnlyHashedFieldsChangeTheContentHash ) {
    SensorEvaluationData const base = MakeSensor( "Name", "echo hi", 0, 77 );

    struct {
        char const* change;
        void ( *apply )( SensorEvaluationData& );
        bool changes;
    } const cases[] = {
        { "name with explicit id", []( SensorEvaluationData& s ) { s.name = "Other"; }, false },
        { "token", []( SensorEvaluationData& s ) { s.token = "ABCD"; }, false },
        { "source name", []( SensorEvaluationData& s ) { s.source_name = "src"; }, false },
        { "one query byte", []( SensorEvaluationData& s ) { s.query = "echo hI"; }, true },
        { "event flag", []( SensorEvaluationData& s ) { s.event_flag = true; }, true },
        { "plural flag", []( SensorEvaluationData& s ) { s.report_plural_sets_flag = true; },
          true },
        { "duplicates flag", []( SensorEvaluationData& s ) { s.keep_duplicates_flag = true; },
          true },
        { "period", []( SensorEvaluationData& s ) { s.period = TimeDifference( 901 ); }, true },
        { "weight", []( SensorEvaluationData& s ) { s.weight = 0.5; }, true },
        { "result type", []( SensorEvaluationData& s ) { s.result_type = 2; }, true },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.change );
        SensorEvaluationData changed = base;
        c.apply( changed );
        EXPECT_EQ( c.changes, CalculateContentHash( changed ) != base.content_hash );
    }
}

TEST( SensorEvaluationDataTest, SignatureStringsByPlatformBlocks ) {
    auto block = []( std::string const& platform, std::string const& body ) {
        return "#KORVEL__BEGIN_PLATFORM " + platform + "\n" + body + "#KORVEL__END_PLATFORM " +
               platform + "\n";
    };

    struct {
        char const* what;
        std::string query;
        std::string expected;
    } const cases[] = {
        { "no blocks", "echo 1\n", "echo 1\n**N" },
        { "linux only", block( "LINUX", " uname \n" ), "****uname**N" },
        { "solaris only", block( "SOLARIS", "s\n" ), "******s**N" },
        { "aix only", block( "AIX", "a\n" ), "******a**N" },
        { "solaris and aix", block( "AIX", "a\n" ) + block( "SOLARIS", "s\n" ), "******s**a**N" },
        { "all white space", block( "WIN", " \t\r\n" ) + "rest",
          block( "WIN", " \t\r\n" ) + "rest**N" },
        { "win and mac", block( "MAC", "m\n" ) + block( "WIN", "w\n" ), "w**m****N" },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.what );
        SensorEvaluationData sensor = MakeSensor( "N", c.query );
        EXPECT_EQ( c.expected, sensor.GetSignatureString() );
    }
}

TEST( SensorEvaluationDataTest, RealSignaturesVerifyAndAreCachedForKeyLists ) {
    auto const key = VerifyingKey();
    SensorEvaluationData sensor = MakeSensor( "Signed", "echo signed" );
    sensor.token = Sign( sensor.GetSignatureString() );
    EXPECT_TRUE( sensor.VerifySignature( *key ) );

    SensorEvaluationData tampered = sensor;
    tampered.query = "echo tampered";
    tampered.signature_string.clear();
    CapturedLog log;
    EXPECT_FALSE( tampered.VerifySignature( *key ) );
    EXPECT_TRUE( log.Contains( "Failed to verify: " ) );

    // Lower-case digits decode as 0: the same signature no longer verifies.
    SensorEvaluationData lowered = sensor;
    for ( char& c : lowered.token ) {
        c = static_cast<char>( std::tolower( static_cast<unsigned char>( c ) ) );
    }
    EXPECT_FALSE( lowered.VerifySignature( *key ) );

    // The first answer of a list stands, whatever list is asked later.
    SensorEvaluationData listed = sensor;
    EXPECT_FALSE( listed.VerifySignature( std::vector<PublicKey const*>{} ) );
    EXPECT_FALSE( listed.VerifySignature( std::vector<PublicKey const*>{ key.get() } ) );
    SensorEvaluationData listedAgain = sensor;
    EXPECT_TRUE( listedAgain.VerifySignature( std::vector<PublicKey const*>{ key.get() } ) );
    EXPECT_TRUE( listedAgain.VerifySignature( std::vector<PublicKey const*>{}, sensor ) );
}

// The server keeps verified definitions by copying them: nothing may be lost on the way, the
// verification result and the source id included.
TEST( SensorEvaluationDataTest, AssignmentTakesEveryField ) {
    SensorEvaluationData source( "tempsensor_7", "ls /tmp", true, true, true, true,
                                 TimeDifference( 60 ), 6, 3, 3000000000.0, 0, 0 );
    source.SetContentHash();
    source.token = "AB01";
    source.source_id = 42;
    source.source_content_hash = 9;
    source.source_name = "Files";
    source.parameters = { { "||dir||", "/tmp" }, { "||x||", "y" } };
    source.signature_checked = true;
    source.signature_valid = true;
    source.GetSignatureString();

    SensorEvaluationData target;
    SensorEvaluationData& returned = ( target = source );
    EXPECT_EQ( &returned, &target );
    EXPECT_EQ( target.name, source.name );
    EXPECT_EQ( target.query, source.query );
    EXPECT_EQ( target.period, source.period );
    EXPECT_EQ( target.FlagsWord(), 15u );
    EXPECT_EQ( target.weight, 3000000000.0 );
    EXPECT_EQ( target.type, 6u );
    EXPECT_EQ( target.result_type, 3u );
    EXPECT_EQ( target.what_hash, source.what_hash );
    EXPECT_EQ( target.content_hash, source.content_hash );
    EXPECT_EQ( target.token, "AB01" );
    EXPECT_EQ( target.source_id, 42u );
    EXPECT_EQ( target.source_what_hash, 3000000000u );
    EXPECT_EQ( target.source_content_hash, 9u );
    EXPECT_EQ( target.source_name, "Files" );
    EXPECT_EQ( target.parameters, source.parameters );
    EXPECT_TRUE( target.signature_checked );
    EXPECT_TRUE( target.signature_valid );
    EXPECT_EQ( target.signature_string, source.signature_string );
    // The cached answer stands for the copy: no key is asked.
    EXPECT_TRUE( target.VerifySignature( std::vector<PublicKey const*>{} ) );
}

TEST( SensorEvaluationDataTest, OversizedTokensAreRefusedWithTheSizeText ) {
    auto const key = VerifyingKey();
    SensorEvaluationData sensor = MakeSensor( "Big", "echo" );
    {
        sensor.token.assign( 131060, 'A' );
        CapturedLog log;
        EXPECT_FALSE( sensor.VerifySignature( *key ) );
        EXPECT_FALSE( log.Contains( "Token Size Exceeds Maximum Message Size!" ) );
        EXPECT_TRUE( log.Contains( "Failed to verify: " ) );
    }
    sensor.token.assign( 131062, 'A' );
    CapturedLog log;
    EXPECT_FALSE( sensor.VerifySignature( *key ) );
    EXPECT_EQ( "Token Size Exceeds Maximum Message Size! Failed to verify.\n", log.AllText() );
}

TEST( SensorEvaluationDataTest, TemporarySensorsVerifyThroughTheirSource ) {
    auto const key = VerifyingKey();
    SensorEvaluationData source = MakeSensor( "Files", "ls ||dir||" );
    source.token = Sign( source.GetSignatureString() );

    SensorEvaluationData temp = source;
    temp.SubstituteParameters( { { "||dir||", "/tmp" } }, "tempsensor_1", source.what_hash );
    EXPECT_TRUE( temp.IsTempSensor() );
    EXPECT_EQ( "ls /tmp", temp.query );
    EXPECT_EQ( "Files", temp.source_name );
    EXPECT_EQ( source.content_hash, temp.source_content_hash );
    EXPECT_EQ( HashedString::Hash( "tempsensor_1" ), temp.what_hash );
    EXPECT_EQ( CalculateContentHash( temp ), temp.content_hash );
    EXPECT_TRUE( temp.VerifySignature( *key, source ) );

    SensorEvaluationData forged = temp;
    forged.query = "rm -rf /tmp";
    CapturedLog log;
    EXPECT_FALSE( forged.VerifySignature( *key, source ) );
    EXPECT_TRUE(
        log.Contains( "Failed to verify with Params: sourcesensor: ls ||dir||\n"
                      " source+params: ls /tmp\n tempsensor: rm -rf /tmp\n" ) );
}

TEST( SensorEvaluationDataTest, ParameterSubstitution ) {
    struct {
        char const* text;
        std::vector<SensorParameterValue> parameters;
        char const* expected;
    } const cases[] = {
        { "a K b K", { { "K", "v" } }, "a v b v" },
        // A value holding its own key is not substituted again.
        { "K", { { "K", "KK" } }, "KK" },
        { "abc", { { "zz", "v" } }, "abc" },
        // Later parameters act on the result of earlier ones.
        { "A", { { "A", "B" }, { "B", "C" } }, "C" },
        { "k K", { { "K", "x" } }, "k x" },
        { "text", { { "", "x" } }, "text" },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.text );
        EXPECT_EQ( c.expected, SubstituteParameter( c.text, c.parameters ) );
    }
}

TEST( SensorEvaluationDataTest, TemporarySensorsByNameAndWeight ) {
    struct {
        char const* name;
        double weight;
        bool temporary;
        std::uint32_t source;
    } const cases[] = {
        { "tempsensor_a", 0.5, false, 0 },           { "Linux:tempsensor_a", 7, true, 7 },
        { "tempsensor_b", 1e12, true, 4294967295u }, { "TempSensor_c", 7, false, 0 },
        { "x tempsensor_d", 7, false, 0 },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.name );
        SensorEvaluationData sensor = MakeSensor( c.name, "q", c.weight );
        EXPECT_EQ( c.temporary, sensor.IsTempSensor() );
        EXPECT_EQ( c.source, sensor.source_what_hash );
    }
    SensorEvaluationData own = MakeSensor( "tempsensor_e", "q K" );
    own.SubstituteParameters( { { "K", "v" } }, "tempsensor_e", 0 );
    EXPECT_FALSE( own.IsTempSensor() );
}

TEST( SensorEvaluationDataTest, AddSensorMessagesAreCheckedAgainstTheirContentHash ) {
    AddSensorMessageSigned message( "Message Sensor", "echo m", 600, 4, 1, true, false, true, 0, 0,
                                    0, 0, 0 );
    SensorEvaluationData expected( message.name, message.query, true, false, false, true,
                                   TimeDifference( 600 ), 4, 1, 0, 0, 0 );
    message.contentHash = CalculateContentHash( expected );
    SensorEvaluationData made =
        MakeSensorEvaluationData( std::make_pair( AddSensorMessageClear( 3 ), message ) );
    EXPECT_EQ( HashedString::Hash( "Message Sensor" ), made.what_hash );
    EXPECT_EQ( message.contentHash, made.content_hash );
    EXPECT_FALSE( made.report_plural_sets_flag );

    message.contentHash ^= 1;
    EXPECT_THROW( MakeSensorEvaluationData( std::make_pair( AddSensorMessageClear( 3 ), message ) ),
                  SensorEvaluationDataHashMismatch );
}

TEST( SensorEvaluationDataTest, TheOlderStoresRecordRoundTrips ) {
    SensorEvaluationData plain = MakeSensor( "Two\nLines", "echo \"a\"\nexit 0" );
    SensorEvaluationData temp = MakeSensor( "tempsensor_9", "echo t", 42 );
    std::ostringstream single;
    single << plain;
    EXPECT_EQ( "2\n900\n4\n1\n" + std::to_string( plain.content_hash ) + "\n" +
                   std::to_string( plain.what_hash ) +
                   "\n0\n9\nTwo\nLines\n15\necho \"a\"\nexit 0\n",
               single.str() );

    std::stringstream stream;
    stream << plain << temp;
    SensorEvaluationData read;
    stream >> read;
    EXPECT_EQ( plain.name, read.name );
    EXPECT_EQ( plain.query, read.query );
    EXPECT_EQ( plain.content_hash, read.content_hash );
    stream >> read;
    EXPECT_EQ( "tempsensor_9", read.name );
    EXPECT_EQ( 42u, read.source_what_hash );
    EXPECT_TRUE( stream.flags() & std::ios::skipws );

    std::string text;
    {
        std::ostringstream out;
        out << plain;
        text = out.str();
    }
    text[text.size() - 2] = '1';  // the query's last byte
    std::istringstream damaged( text );
    EXPECT_THROW( damaged >> read, SensorEvaluationDataHashMismatch );
    EXPECT_TRUE( damaged.flags() & std::ios::skipws );

    // A length beyond the end of the input fails the stream and leaves the target alone.
    std::istringstream truncated( "0\n1\n1\n1\n1\n1\n0\n4000000000\nab" );
    SensorEvaluationData untouched = plain;
    truncated >> untouched;
    EXPECT_TRUE( truncated.fail() );
    EXPECT_EQ( plain.name, untouched.name );
}

TEST( SensorEvaluationDataTest, APIScriptTypes ) {
    struct {
        char const* text;
        std::uint32_t type;
    } const cases[] = {
        { "WMI", 1 },        { "dazrelevance", 2 }, { "VUVUVUZEDODER", 3 }, { "VBScript", 4 },
        { "powershell", 5 }, { "Multi", 6 },        { "mULTIplatform", 6 },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.text );
        EXPECT_EQ( c.type, SensorTypeFromSOAPString( c.text ) );
    }
    for ( char const* bad : { "Mult", "", "Shell", "WMI " } ) {
        SCOPED_TRACE( bad );
        try {
            SensorTypeFromSOAPString( bad );
            ADD_FAILURE() << "no exception";
        } catch ( SOAPProcessingException const& error ) {
            EXPECT_STREQ(
                "InvalidSensorScriptType: The type of the sensor script is not a valid type.",
                error.what() );
        }
    }
}

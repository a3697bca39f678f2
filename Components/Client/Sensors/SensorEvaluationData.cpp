// SensorEvaluationData.cpp - sensor definitions: hashes, signature strings, verification,
// parameters, add-sensor messages and the older store's record.

#include "Client/Sensors/SensorEvaluationData.h"

#include <cstring>
#include <istream>
#include <memory>
#include <ostream>

#include "Client/Questions/HashedString.h"
#include "Cryptosystem/Authentication.h"
#include "Cryptosystem/HashAlgorithms.h"
#include "Cryptosystem/Keys.h"
#include "Foundation/FieldCodecs.h"
#include "Foundation/LogStream.h"
#include "Foundation/NumericConversion.h"
#include "Foundation/ScriptMarkers.h"
#include "Foundation/StringHelpers.h"
#include "Foundation/StringUtilities.h"
#include "Messages/ContentMessages.h"
#include "XML/SOAPExceptions.h"

namespace {

// The longest signature a verification decodes: the largest peer message less its framing.
constexpr std::size_t MAX_TOKEN_BYTES = 65530;

std::uint32_t SourceIdFromWeight( double weight ) {
    if ( !( weight > 0 ) ) {
        return 0;
    }
    if ( weight >= 4294967295.0 ) {
        return 4294967295u;
    }
    return static_cast<std::uint32_t>( weight );
}

void PutBigEndian32( unsigned char* out, std::uint32_t value ) {
    for ( int i = 0; i < 4; ++i ) {
        out[i] = static_cast<unsigned char>( value >> ( 24 - 8 * i ) );
    }
}

unsigned char HexValue( char c ) {
    if ( c >= '0' && c <= '9' ) {
        return static_cast<unsigned char>( c - '0' );
    }
    if ( c >= 'A' && c <= 'F' ) {
        return static_cast<unsigned char>( c - 'A' + 10 );
    }
    return 0;
}

bool StartsWith( std::string const& text, char const* prefix ) {
    return text.compare( 0, std::strlen( prefix ), prefix ) == 0;
}

// Restores the skipping of white space on every way out of the record reader.
class SkipWhiteSpaceOff {
public:
    explicit SkipWhiteSpaceOff( std::istream& in ) : m_in( in ) { m_in.unsetf( std::ios::skipws ); }

    ~SkipWhiteSpaceOff() { m_in.setf( std::ios::skipws ); }

    SkipWhiteSpaceOff( SkipWhiteSpaceOff const& ) = delete;
    SkipWhiteSpaceOff& operator=( SkipWhiteSpaceOff const& ) = delete;

private:
    std::istream& m_in;
};

// Exactly length bytes; the length comes from the file, so the text grows as bytes arrive
// instead of being reserved up front.
bool ReadExactly( std::istream& in, std::uint32_t length, std::string& text ) {
    text.clear();
    char buffer[4096];
    std::uint32_t left = length;
    while ( left > 0 ) {
        std::uint32_t const chunk = left < sizeof( buffer ) ? left : sizeof( buffer );
        in.read( buffer, chunk );
        if ( static_cast<std::uint32_t>( in.gcount() ) != chunk ) {
            return false;
        }
        text.append( buffer, chunk );
        left -= chunk;
    }
    return true;
}

}  // namespace

SensorEvaluationData::SensorEvaluationData() = default;

SensorEvaluationData::SensorEvaluationData( std::string const& nameValue,
                                            std::string const& queryValue,
                                            bool eventFlag,
                                            bool ignoreCaseFlag,
                                            bool reportPluralSetsFlag,
                                            bool keepDuplicatesFlag,
                                            TimeDifference periodValue,
                                            std::uint32_t typeValue,
                                            std::uint32_t resultType,
                                            double weightValue,
                                            std::uint32_t contentHash,
                                            std::uint32_t whatHash )
    : query( queryValue ),
      name( nameValue ),
      period( periodValue ),
      event_flag( eventFlag ),
      ignore_case_flag( ignoreCaseFlag ),
      report_plural_sets_flag( reportPluralSetsFlag ),
      keep_duplicates_flag( keepDuplicatesFlag ),
      weight( weightValue ),
      type( typeValue ),
      result_type( resultType ),
      what_hash( whatHash != 0 ? whatHash : HashedString::Hash( nameValue ) ),
      content_hash( contentHash ) {
    if ( IsTempSensor() ) {
        source_what_hash = SourceIdFromWeight( weight );
    }
}

SensorEvaluationData::~SensorEvaluationData() = default;

std::uint32_t SensorEvaluationData::FlagsWord() const {
    return ( event_flag ? 1u : 0u ) | ( ignore_case_flag ? 2u : 0u ) |
           ( report_plural_sets_flag ? 4u : 0u ) | ( keep_duplicates_flag ? 8u : 0u );
}

void SensorEvaluationData::SetContentHash() {
    content_hash = CalculateContentHash( *this );
}

std::string const& SensorEvaluationData::GetSignatureString() {
    if ( !signature_string.empty() ) {
        return signature_string;
    }
    static char const* const platforms[] = { "WIN", "MAC", "LINUX", "SOLARIS", "AIX" };
    std::string blocks[5];
    bool any = false;
    for ( int i = 0; i < 5; ++i ) {
        blocks[i] = TrimWhiteSpace( ExtractQuery( query, platforms[i] ) );
        any = any || !blocks[i].empty();
    }
    std::string text;
    if ( any ) {
        text = blocks[0] + "**" + blocks[1] + "**" + blocks[2];
        for ( int i = 3; i < 5; ++i ) {
            if ( !blocks[i].empty() ) {
                text += "**" + blocks[i];
            }
        }
        text += "**" + name;
    } else {
        text = query + "**" + name;
    }
    signature_string = std::move( text );
    return signature_string;
}

bool SensorEvaluationData::IsTempSensor() const {
    return weight >= 1 &&
           ( StartsWith( name, "tempsensor_" ) || StartsWith( name, "Linux:tempsensor_" ) );
}

std::string SubstituteParameter( std::string const& text,
                                 std::vector<SensorParameterValue> const& parameters ) {
    std::string result = text;
    for ( SensorParameterValue const& parameter : parameters ) {
        if ( !parameter.key.empty() ) {
            ReplaceEntity( result, parameter.key, parameter.value );
        }
    }
    return result;
}

void SensorEvaluationData::SubstituteParameters( std::vector<SensorParameterValue> const& list,
                                                 std::string const& newName,
                                                 std::uint32_t sourceWhatHash ) {
    query = SubstituteParameter( query, list );
    source_what_hash = sourceWhatHash;
    weight = static_cast<double>( sourceWhatHash );
    source_name = name;
    source_content_hash = content_hash;
    name = newName;
    what_hash = HashedString::Hash( name );
    parameters = list;
    SetContentHash();
}

bool SensorEvaluationData::VerifySignature( std::string const& signatureString,
                                            PublicKey const& key ) const {
    std::size_t const count = token.size() / 2;
    if ( count > MAX_TOKEN_BYTES ) {
        KORVEL_LOG( 0, "Token Size Exceeds Maximum Message Size! Failed to verify." << std::endl );
        return false;
    }
    std::vector<std::uint8_t> signature( count );
    for ( std::size_t i = 0; i < count; ++i ) {
        signature[i] = static_cast<std::uint8_t>( HexValue( token[2 * i] ) << 4 |
                                                  HexValue( token[2 * i + 1] ) );
    }
    std::unique_ptr<AuthenticationVerifier> verifier( key.NewVerifier( GetProtocol314Hash() ) );
    try {
        auto const* message = reinterpret_cast<std::uint8_t const*>( signatureString.data() );
        verifier->Verify( Range<std::uint8_t const*>( signature.data(), signature.data() + count ),
                          Range<std::uint8_t const*>( message, message + signatureString.size() ) );
        return true;
    } catch ( ... ) {
        KORVEL_LOG( 10, "Failed to verify: " << WhatOfCaughtException() << std::endl );
        return false;
    }
}

bool SensorEvaluationData::VerifySignature( PublicKey const& key ) {
    try {
        return VerifySignature( GetSignatureString(), key );
    } catch ( ... ) {
        KORVEL_LOG( 10, "Failed to verify(2): " << WhatOfCaughtException() << std::endl );
        return false;
    }
}

bool SensorEvaluationData::VerifySignature( std::vector<PublicKey const*> const& keys ) {
    if ( signature_checked ) {
        return signature_valid;
    }
    signature_checked = true;
    signature_valid = false;
    for ( PublicKey const* key : keys ) {
        if ( key != nullptr && VerifySignature( *key ) ) {
            signature_valid = true;
            break;
        }
    }
    return signature_valid;
}

bool SensorEvaluationData::VerifySignature( PublicKey const& key,
                                            SensorEvaluationData const& source ) const {
    SensorEvaluationData verified( source );
    if ( !verified.VerifySignature( key ) ) {
        return false;
    }
    std::string const substituted = SubstituteParameter( source.query, parameters );
    if ( substituted != query ) {
        KORVEL_LOG( 10, "Failed to verify with Params: sourcesensor: "
                            << source.query << std::endl
                            << " source+params: " << substituted << std::endl
                            << " tempsensor: " << query << std::endl );
        return false;
    }
    return true;
}

bool SensorEvaluationData::VerifySignature( std::vector<PublicKey const*> const& keys,
                                            SensorEvaluationData const& source ) {
    if ( signature_checked ) {
        return signature_valid;
    }
    signature_checked = true;
    signature_valid = false;
    for ( PublicKey const* key : keys ) {
        if ( key != nullptr && VerifySignature( *key, source ) ) {
            signature_valid = true;
            break;
        }
    }
    return signature_valid;
}

std::uint32_t CalculateContentHash( SensorEvaluationData const& sensor ) {
    unsigned char bytes[32];
    PutBigEndian32( bytes, sensor.FlagsWord() );
    PutBigEndian32( bytes + 4,
                    static_cast<std::uint32_t>( Nearby<std::int64_t>( sensor.period.Seconds() ) ) );
    PutBigEndian32( bytes + 8, sensor.type );
    PutBigEndian32( bytes + 12, sensor.result_type );
    std::uint64_t const weightBits = DoubleToIEC559Bits( sensor.weight );
    PutBigEndian32( bytes + 16, static_cast<std::uint32_t>( weightBits >> 32 ) );
    PutBigEndian32( bytes + 20, static_cast<std::uint32_t>( weightBits ) );
    PutBigEndian32( bytes + 24, sensor.what_hash );
    PutBigEndian32( bytes + 28, HashedString::Hash( sensor.query ) );
    return HashedString::CalculateHash(
        std::string_view( reinterpret_cast<char const*>( bytes ), sizeof( bytes ) ) );
}

SensorEvaluationData MakeSensorEvaluationData(
    std::pair<AddSensorMessageClear, AddSensorMessageSigned> const& message ) {
    AddSensorMessageSigned const& signed_ = message.second;
    SensorEvaluationData sensor( signed_.name, signed_.query, signed_.eventFlag,
                                 signed_.ignoreCaseFlag, false, signed_.keepDuplicatesFlag,
                                 TimeDifference( signed_.period ), signed_.type, signed_.resultType,
                                 signed_.weight, signed_.contentHash, signed_.nameHash );
    if ( CalculateContentHash( sensor ) != signed_.contentHash ) {
        throw SensorEvaluationDataHashMismatch();
    }
    return sensor;
}

std::ostream& operator<<( std::ostream& out, SensorEvaluationData const& sensor ) {
    out << sensor.FlagsWord() << '\n'
        << Nearby<std::uint32_t>( sensor.period.Seconds() ) << '\n'
        << sensor.type << '\n'
        << sensor.result_type << '\n'
        << sensor.content_hash << '\n'
        << sensor.what_hash << '\n';
    if ( sensor.IsTempSensor() ) {
        out << Nearby<std::uint32_t>( sensor.weight ) << '\n';
    } else {
        out << sensor.weight << '\n';
    }
    out << sensor.name.size() << '\n' << sensor.name << '\n';
    out << sensor.query.size() << '\n' << sensor.query << '\n';
    return out;
}

std::istream& operator>>( std::istream& in, SensorEvaluationData& sensor ) {
    SkipWhiteSpaceOff noSkipping( in );
    std::uint32_t numbers[6] = {};
    // Takes the one separator character after an item, whatever it is.
    auto separator = [&in]() {
        in.get();
        return static_cast<bool>( in );
    };
    for ( std::uint32_t& number : numbers ) {
        if ( !( in >> number ) || !separator() ) {
            return in;
        }
    }
    double weight = 0;
    if ( !( in >> weight ) || !separator() ) {
        return in;
    }
    std::string texts[2];
    for ( std::string& text : texts ) {
        std::uint32_t length = 0;
        if ( !( in >> length ) || !separator() || !ReadExactly( in, length, text ) ||
             !separator() ) {
            in.setstate( std::ios::failbit );
            return in;
        }
    }
    std::uint32_t const flags = numbers[0];
    sensor = SensorEvaluationData( texts[0], texts[1], ( flags & 1u ) != 0, ( flags & 2u ) != 0,
                                   ( flags & 4u ) != 0, ( flags & 8u ) != 0,
                                   TimeDifference( numbers[1] ), numbers[2], numbers[3], weight,
                                   numbers[4], numbers[5] );
    if ( CalculateContentHash( sensor ) != numbers[4] ) {
        throw SensorEvaluationDataHashMismatch();
    }
    return in;
}

std::uint32_t SensorTypeFromSOAPString( std::string const& text ) {
    static char const* const names[] = { "WMI", "DAZRelevance", "VUVUVUZEDODER", "VBScript",
                                         "Powershell" };
    for ( std::uint32_t i = 0; i < 5; ++i ) {
        if ( EqualIgnoringCase( text, names[i] ) ) {
            return i + 1;
        }
    }
    if ( text.size() >= 5 && EqualIgnoringCase( text.substr( 0, 5 ), "Multi" ) ) {
        return 6;
    }
    throw InvalidSensorScriptType();
}

// ContentMessages.cpp - codecs of the signed sensor, client-setting, auto-update and
// computer-group messages.

#include "Messages/ContentMessages.h"

#include <cmath>
#include <istream>
#include <limits>
#include <memory>
#include <sstream>

#include "Cryptosystem/HashAlgorithms.h"
#include "Foundation/Assertions.h"
#include "Foundation/NumericConversion.h"
#include "Foundation/StringHelpers.h"
#include "Foundation/StringUtilities.h"
#include "Runtime/Cryptosystem.h"

namespace {

using HypothesisFields::Get;
using HypothesisFields::Put;

// A byte count that fits the 4-octet field, checked before anything is written.
std::uint32_t CountOf( std::string const& text ) {
    return Narrow<std::uint32_t>( text.size() );
}

SplitRange<std::uint8_t*> PutBytes( SplitRange<std::uint8_t*> out, std::string const& text ) {
    if ( text.size() > out.Aft().size() ) {
        throw OutputRangeTooSmall();
    }
    return out << AsOctets( text );
}

SplitRange<std::uint8_t const*> GetBytes( SplitRange<std::uint8_t const*> in,
                                          std::uint32_t count,
                                          std::string& text ) {
    if ( count > in.Aft().size() ) {
        throw InputRangeTooSmall();
    }
    auto [taken, rest] = Take( in, count );
    text.assign( reinterpret_cast<char const*>( taken.begin() ), taken.size() );
    return rest;
}

constexpr std::uint32_t kEventFlagBit = 1u << 0;
constexpr std::uint32_t kIgnoreCaseFlagBit = 1u << 1;
constexpr std::uint32_t kKeepDuplicatesFlagBit = 1u << 3;

// The smallest file entry: its size and the byte counts of two empty texts.
constexpr std::size_t kMinimumFileManifestSize = 12;

std::size_t const kHashBufferSize = 63530;

}  // namespace

AddSensorMessageSigned::AddSensorMessageSigned( std::string const& name_,
                                                std::string const& query_,
                                                unsigned period_,
                                                unsigned type_,
                                                unsigned resultType_,
                                                bool eventFlag_,
                                                bool ignoreCaseFlag_,
                                                bool keepDuplicatesFlag_,
                                                double weight_,
                                                unsigned contentHash_,
                                                unsigned nameHash_,
                                                unsigned previousHash_,
                                                unsigned nextHash_ )
    : name( name_ ),
      query( query_ ),
      period( period_ ),
      type( type_ ),
      resultType( resultType_ ),
      eventFlag( eventFlag_ ),
      ignoreCaseFlag( ignoreCaseFlag_ ),
      keepDuplicatesFlag( keepDuplicatesFlag_ ),
      weight( weight_ ),
      contentHash( contentHash_ ),
      nameHash( nameHash_ ),
      previousHash( previousHash_ ),
      nextHash( nextHash_ ) {}

AutoUpdateMessageSigned::AutoUpdateMessageSigned( std::vector<FileManifest> const& files_,
                                                  std::string const& script_ )
    : files( files_ ), script( script_ ) {}

std::string AutoUpdateMessageSigned::MakeHexString( unsigned char const* bytes, unsigned count ) {
    return ::MakeHexString( Range<std::uint8_t const*>( bytes, bytes + count ) );
}

std::string AutoUpdateMessageSigned::HashFileContent( std::istream& stream,
                                                      std::streampos position,
                                                      std::uint32_t length ) {
    std::unique_ptr<AuthenticationCreator> hasher(
        KorvelCryptosystem()->NewHashCreator( GetProtocol314Hash() ) );
    std::vector<std::uint8_t> buffer( kHashBufferSize );
    std::size_t const bufSize = buffer.size();
    KORVEL_ASSERT( bufSize > hasher->MaximumTokenSize() );
    stream.seekg( position );
    // Starts the digest, so that empty content has its hash too.
    hasher->UpdateToken( Range<std::uint8_t const*>() );
    std::size_t remaining = length;
    while ( remaining != 0 ) {
        std::size_t const n = remaining < bufSize ? remaining : bufSize;
        stream.read( reinterpret_cast<char*>( buffer.data() ), std::streamsize( n ) );
        if ( std::size_t( stream.gcount() ) != n ) {
            throw InputRangeTooSmall();
        }
        hasher->UpdateToken( Range<std::uint8_t const*>( buffer.data(), buffer.data() + n ) );
        remaining -= n;
    }
    std::size_t const tokenSize = hasher->MaximumTokenSize();
    hasher->GetFinalToken( Range<std::uint8_t*>( buffer.data(), buffer.data() + tokenSize ) );
    return MakeHexString( buffer.data(), unsigned( tokenSize ) );
}

ClientSettingMessageSigned::ClientSettingMessageSigned( std::string const& name_,
                                                        ClientSetting const& setting )
    : name( name_ ),
      textValue( setting.textValue ),
      numericValue( setting.numericValue ),
      override( setting.isOverride ),
      isText( setting.isText ) {}

std::string DescribeReceivedSetting( ClientSettingMessageClear const& clear,
                                     ClientSettingMessageSigned const& setting ) {
    std::ostringstream text;
    text << "Recv ClientSetting "
         << " ttl=" << clear.ttl << " Name=" << setting.name;
    if ( setting.isText ) {
        text << " TextValue=" << setting.textValue;
    } else {
        text << " NumericValue=" << setting.numericValue;
    }
    text << " Override=" << ( setting.override ? "true" : "false" );
    return text.str();
}

ComputerGroupMessageSigned::ComputerGroupMessageSigned( unsigned groupId_,
                                                        unsigned entryCount_,
                                                        AuthenticatedBlock const& eventValueBlock_,
                                                        AbsoluteTime timestamp_,
                                                        AbsoluteTime expiration_,
                                                        AuthenticatedBlock const& thresholdBlock_ )
    : groupId( groupId_ ),
      entryCount( entryCount_ ),
      timestamp( timestamp_ ),
      expiration( expiration_ ),
      eventValueBlock( eventValueBlock_ ),
      thresholdBlock( thresholdBlock_ ) {}

ComputerGroupMessageEntrySigned::ComputerGroupMessageEntrySigned( unsigned groupId_,
                                                                  unsigned index_,
                                                                  std::string const& name_,
                                                                  AbsoluteTime timestamp_ )
    : groupId( groupId_ ),
      index( index_ ),
      timestamp( timestamp_ ),
      name( ToLowerASCIICopy( name_ ) ) {}

ComputerGroupMessageEntrySigned::ComputerGroupMessageEntrySigned( unsigned groupId_,
                                                                  unsigned index_,
                                                                  SocketAddress const& address_,
                                                                  AbsoluteTime timestamp_ )
    : groupId( groupId_ ), index( index_ ), timestamp( timestamp_ ), address( address_ ) {}

std::uint32_t GroupTimeCount( AbsoluteTime time ) {
    double const seconds = time.Seconds();
    if ( std::isnan( seconds ) ) {
        throw ConversionLostNaN<std::uint32_t, double>( seconds );
    }
    if ( seconds <= 0 ) {
        return 0;
    }
    if ( seconds >= 4294967295.0 ) {
        return 0xFFFFFFFFu;
    }
    return static_cast<std::uint32_t>( seconds );
}

AbsoluteTime GroupTimeFromCount( std::uint32_t count ) {
    return AbsoluteTime( double( count ) );
}

// --- Clear parts ---

#define KORVEL_TTL_CODEC( TYPE )                                                      \
    SplitRange<std::uint8_t*> FieldOperator<HypothesisProtocol_1, TYPE>::Write(       \
        SplitRange<std::uint8_t*> buffer, HypothesisProtocol_1 const& protocol,       \
        TYPE const& message ) {                                                       \
        return Put( buffer, protocol, message.ttl );                                  \
    }                                                                                 \
    SplitRange<std::uint8_t const*> FieldOperator<HypothesisProtocol_1, TYPE>::Read(  \
        SplitRange<std::uint8_t const*> buffer, HypothesisProtocol_1 const& protocol, \
        TYPE& message ) {                                                             \
        std::uint32_t ttl = 0;                                                        \
        buffer = Get( buffer, protocol, ttl );                                        \
        message.ttl = ttl;                                                            \
        return buffer;                                                                \
    }

KORVEL_TTL_CODEC( AddSensorMessageClear )
KORVEL_TTL_CODEC( AutoUpdateMessageClear )
KORVEL_TTL_CODEC( ClientSettingMessageClear )
KORVEL_TTL_CODEC( ComputerGroupMessageClear )
KORVEL_TTL_CODEC( ComputerGroupMessageEntryClear )

#undef KORVEL_TTL_CODEC

// --- Sensor ---

SplitRange<std::uint8_t*> FieldOperator<HypothesisProtocol_1, AddSensorMessageSigned>::Write(
    SplitRange<std::uint8_t*> buffer,
    HypothesisProtocol_1 const& protocol,
    AddSensorMessageSigned const& message ) {
    CountOf( message.query );
    CountOf( message.name );
    std::uint32_t const flags = ( message.eventFlag ? kEventFlagBit : 0 ) |
                                ( message.ignoreCaseFlag ? kIgnoreCaseFlagBit : 0 ) |
                                ( message.keepDuplicatesFlag ? kKeepDuplicatesFlagBit : 0 );
    buffer = Put( buffer, protocol, message.weight );
    buffer = Put( buffer, protocol, message.period );
    buffer = Put( buffer, protocol, message.type );
    buffer = Put( buffer, protocol, message.resultType );
    buffer = Put( buffer, protocol, message.contentHash );
    buffer = Put( buffer, protocol, message.nameHash );
    buffer = Put( buffer, protocol, message.previousHash );
    buffer = Put( buffer, protocol, message.nextHash );
    buffer = Put( buffer, protocol, flags );
    buffer = Put( buffer, protocol, message.name );
    return Put( buffer, protocol, message.query );
}

SplitRange<std::uint8_t const*> FieldOperator<HypothesisProtocol_1, AddSensorMessageSigned>::Read(
    SplitRange<std::uint8_t const*> buffer,
    HypothesisProtocol_1 const& protocol,
    AddSensorMessageSigned& message ) {
    AddSensorMessageSigned read;
    std::uint32_t flags = 0;
    buffer = Get( buffer, protocol, read.weight );
    buffer = Get( buffer, protocol, read.period );
    buffer = Get( buffer, protocol, read.type );
    buffer = Get( buffer, protocol, read.resultType );
    buffer = Get( buffer, protocol, read.contentHash );
    buffer = Get( buffer, protocol, read.nameHash );
    buffer = Get( buffer, protocol, read.previousHash );
    buffer = Get( buffer, protocol, read.nextHash );
    buffer = Get( buffer, protocol, flags );
    buffer = Get( buffer, protocol, read.name );
    buffer = Get( buffer, protocol, read.query );
    read.eventFlag = ( flags & kEventFlagBit ) != 0;
    read.ignoreCaseFlag = ( flags & kIgnoreCaseFlagBit ) != 0;
    read.keepDuplicatesFlag = ( flags & kKeepDuplicatesFlagBit ) != 0;
    message = std::move( read );
    return buffer;
}

// --- Auto-update ---

SplitRange<std::uint8_t*> FieldOperator<HypothesisProtocol_1, AutoUpdateMessageSigned>::Write(
    SplitRange<std::uint8_t*> buffer,
    HypothesisProtocol_1 const& protocol,
    AutoUpdateMessageSigned const& message ) {
    buffer = Put( buffer, protocol, message.script );
    buffer = Put( buffer, protocol, Narrow<std::uint32_t>( message.files.size() ) );
    for ( AutoUpdateMessageSigned::FileManifest const& file : message.files ) {
        buffer = Put( buffer, protocol, file.size );
        buffer = Put( buffer, protocol, file.hash );
        buffer = Put( buffer, protocol, file.name );
    }
    return buffer;
}

SplitRange<std::uint8_t const*> FieldOperator<HypothesisProtocol_1, AutoUpdateMessageSigned>::Read(
    SplitRange<std::uint8_t const*> buffer,
    HypothesisProtocol_1 const& protocol,
    AutoUpdateMessageSigned& message ) {
    AutoUpdateMessageSigned read;
    std::uint32_t count = 0;
    buffer = Get( buffer, protocol, read.script );
    buffer = Get( buffer, protocol, count );
    CheckCountFitsInput( count, kMinimumFileManifestSize, buffer );
    read.files.reserve( count );
    for ( std::uint32_t i = 0; i < count; ++i ) {
        AutoUpdateMessageSigned::FileManifest file;
        buffer = Get( buffer, protocol, file.size );
        buffer = Get( buffer, protocol, file.hash );
        buffer = Get( buffer, protocol, file.name );
        read.files.push_back( std::move( file ) );
    }
    message = std::move( read );
    return buffer;
}

// --- Client setting ---

SplitRange<std::uint8_t*> FieldOperator<HypothesisProtocol_1, ClientSettingMessageSigned>::Write(
    SplitRange<std::uint8_t*> buffer,
    HypothesisProtocol_1 const& protocol,
    ClientSettingMessageSigned const& message ) {
    std::uint32_t const nameCount = CountOf( message.name );
    // A numeric setting carries no text, so it announces none.
    std::uint32_t const textCount = message.isText ? CountOf( message.textValue ) : 0;
    buffer = Put( buffer, protocol, std::uint32_t( message.override ? 1 : 0 ) );
    buffer = Put( buffer, protocol, std::uint32_t( message.isText ? 1 : 0 ) );
    buffer = Put( buffer, protocol, message.numericValue );
    buffer = Put( buffer, protocol, nameCount );
    buffer = Put( buffer, protocol, textCount );
    buffer = PutBytes( buffer, message.name );
    if ( message.isText ) {
        buffer = PutBytes( buffer, message.textValue );
    }
    return buffer;
}

SplitRange<std::uint8_t const*>
FieldOperator<HypothesisProtocol_1, ClientSettingMessageSigned>::Read(
    SplitRange<std::uint8_t const*> buffer,
    HypothesisProtocol_1 const& protocol,
    ClientSettingMessageSigned& message ) {
    std::uint32_t override = 0;
    std::uint32_t isText = 0;
    std::uint32_t number = 0;
    std::uint32_t nameCount = 0;
    std::uint32_t textCount = 0;
    buffer = Get( buffer, protocol, override );
    buffer = Get( buffer, protocol, isText );
    buffer = Get( buffer, protocol, number );
    buffer = Get( buffer, protocol, nameCount );
    buffer = Get( buffer, protocol, textCount );
    ClientSettingMessageSigned read;
    buffer = GetBytes( buffer, nameCount, read.name );
    if ( isText == 1 ) {
        buffer = GetBytes( buffer, textCount, read.textValue );
        read.isText = true;
    } else {
        read.numericValue = number;
    }
    read.override = override == 1;
    message = std::move( read );
    return buffer;
}

// --- Computer groups ---

SplitRange<std::uint8_t*> FieldOperator<HypothesisProtocol_1, ComputerGroupMessageSigned>::Write(
    SplitRange<std::uint8_t*> buffer,
    HypothesisProtocol_1 const& protocol,
    ComputerGroupMessageSigned const& message ) {
    std::uint32_t const expiration = GroupTimeCount( message.expiration );
    std::uint32_t const timestamp = GroupTimeCount( message.timestamp );
    buffer = Put( buffer, protocol, message.groupId );
    buffer = Put( buffer, protocol, message.entryCount );
    buffer = Put( buffer, protocol, timestamp );
    buffer = Put( buffer, protocol, expiration );
    buffer = Put( buffer, protocol, message.eventValueBlock );
    return Put( buffer, protocol, message.thresholdBlock );
}

SplitRange<std::uint8_t const*>
FieldOperator<HypothesisProtocol_1, ComputerGroupMessageSigned>::Read(
    SplitRange<std::uint8_t const*> buffer,
    HypothesisProtocol_1 const& protocol,
    ComputerGroupMessageSigned& message ) {
    std::uint32_t groupId = 0;
    std::uint32_t entryCount = 0;
    std::uint32_t timestamp = 0;
    std::uint32_t expiration = 0;
    auto eventValueBlock = std::make_unique<AuthenticatedBlock>();
    auto thresholdBlock = std::make_unique<AuthenticatedBlock>();
    buffer = Get( buffer, protocol, groupId );
    buffer = Get( buffer, protocol, entryCount );
    buffer = Get( buffer, protocol, timestamp );
    buffer = Get( buffer, protocol, expiration );
    buffer = Get( buffer, protocol, *eventValueBlock );
    buffer = Get( buffer, protocol, *thresholdBlock );
    // Everything is read before the target changes; the blocks are too large for the stack.
    message.groupId = groupId;
    message.entryCount = entryCount;
    message.timestamp = GroupTimeFromCount( timestamp );
    message.expiration = GroupTimeFromCount( expiration );
    message.eventValueBlock = *eventValueBlock;
    message.thresholdBlock = *thresholdBlock;
    return buffer;
}

SplitRange<std::uint8_t*>
FieldOperator<HypothesisProtocol_1, ComputerGroupMessageEntrySigned>::Write(
    SplitRange<std::uint8_t*> buffer,
    HypothesisProtocol_1 const& protocol,
    ComputerGroupMessageEntrySigned const& message ) {
    WriteSocketAddress( buffer, message.address );
    CountOf( message.name );
    std::uint32_t const timestamp = GroupTimeCount( message.timestamp );
    buffer = Put( buffer, protocol, message.groupId );
    buffer = Put( buffer, protocol, message.index );
    buffer = Put( buffer, protocol, timestamp );
    return Put( buffer, protocol, message.name );
}

SplitRange<std::uint8_t const*>
FieldOperator<HypothesisProtocol_1, ComputerGroupMessageEntrySigned>::Read(
    SplitRange<std::uint8_t const*> buffer,
    HypothesisProtocol_1 const& protocol,
    ComputerGroupMessageEntrySigned& message ) {
    SocketAddress const address = ReadSocketAddress( buffer );
    std::uint32_t groupId = 0;
    std::uint32_t index = 0;
    std::uint32_t timestamp = 0;
    std::string name;
    buffer = Get( buffer, protocol, groupId );
    buffer = Get( buffer, protocol, index );
    buffer = Get( buffer, protocol, timestamp );
    buffer = Get( buffer, protocol, name );
    AbsoluteTime const time = GroupTimeFromCount( timestamp );
    if ( !name.empty() ) {
        message = ComputerGroupMessageEntrySigned( groupId, index, name, time );
    } else {
        message = ComputerGroupMessageEntrySigned( groupId, index, address, time );
    }
    return buffer;
}

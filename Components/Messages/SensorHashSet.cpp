// SensorHashSet.cpp - bucket arithmetic, the hash of hashes and the sensor and server hash codecs.

#include "Messages/SensorHashSet.h"

#include <string>

#include "Foundation/Assertions.h"
#include "Messages/TimeCodecs.h"

namespace {

constexpr std::uint32_t kFullServerHashVersion = 0x1000092;

using HypothesisFields::Get;
using HypothesisFields::Put;

// The bits below the fixed and hash bits; 0 once they fill the word.
unsigned LowBits( unsigned char f, unsigned char h ) {
    unsigned const used = unsigned( f ) + h;
    return used >= 32 ? 0 : 32 - used;
}

}  // namespace

SensorHashSet::SensorHashSet() : hashes( 1, 0u ) {}

SensorHashSet::SensorHashSet( std::vector<unsigned int>& vec,
                              unsigned int fixedBits,
                              unsigned char fixedBitCount,
                              unsigned char hashBitCount ) {
    // Wider counts would shift by 32 or more below.
    KORVEL_ASSERT( hashBitCount < 32 && fixedBitCount + hashBitCount <= 32 );
    // clang-format off
    KORVEL_ASSERT( Exact< uint32_t >( vec.size() ) == ( 1u << hashBitCount ) );
    // clang-format on
    hashes.swap( vec );
    vec.clear();
    this->fixedBits = fixedBits & GetBitMask( fixedBitCount, hashBitCount );
    this->fixedBitCount = fixedBitCount;
    this->hashBitCount = hashBitCount;
}

unsigned SensorHashSet::GetBitMask( unsigned char f, unsigned char h ) {
    unsigned const used = unsigned( f ) + h;
    if ( used == 0 ) {
        return 0;
    }
    return used >= 32 ? 0xFFFFFFFFu : ~0u << ( 32 - used );
}

unsigned SensorHashSet::GetBitPattern( unsigned fixedBits,
                                       unsigned char f,
                                       unsigned char h,
                                       unsigned index ) {
    return fixedBits | static_cast<unsigned>( std::uint64_t( index ) << LowBits( f, h ) );
}

unsigned SensorHashSet::GetIndex( unsigned hash, unsigned char f, unsigned char h ) {
    if ( h == 0 || f >= 32 ) {
        return 0;
    }
    std::uint64_t const shifted = ( std::uint64_t( hash ) << f ) & 0xFFFFFFFFu;
    return static_cast<unsigned>( shifted >> ( h >= 32 ? 0 : 32 - h ) );
}

unsigned SensorHashSet::GetFixedBits( unsigned hash, unsigned char f ) {
    return hash & GetBitMask( f, 0 );
}

unsigned SensorHashSet::MakeHashOfHashes( std::vector<unsigned int> const& hashes ) {
    if ( hashes.empty() ) {
        return 0;
    }
    if ( hashes.size() == 1 ) {
        return hashes.front();
    }
    std::string text;
    for ( unsigned int hash : hashes ) {
        text += std::to_string( hash );
        text += '|';
    }
    std::uint64_t value = 0xCBF29CE484222325ull;
    for ( unsigned char byte : text ) {
        value ^= byte;
        value *= 0x100000001B3ull;
    }
    return static_cast<unsigned>( value & 0xFFFFFFFFu );
}

unsigned SensorHashSet::GetBitPattern( unsigned index ) const {
    if ( hashBitCount >= 32 ) {
        return index;
    }
    if ( index < ( 1u << hashBitCount ) ) {
        return GetBitPattern( fixedBits, fixedBitCount, hashBitCount, index );
    }
    if ( fixedBitCount != 0 && fixedBitCount <= 32 ) {
        return static_cast<unsigned>(
            ( std::uint64_t( fixedBits ) + ( std::uint64_t( 1 ) << ( 32 - fixedBitCount ) ) ) &
            0xFFFFFFFFu );
    }
    return 0;
}

SplitRange<std::uint8_t*> operator<<( SplitRange<std::uint8_t*> out, SensorHashSet const& set ) {
    out = Put( out, Exact<std::uint32_t>( set.hashes.size() ) );
    for ( unsigned int hash : set.hashes ) {
        out = Put( out, hash );
    }
    out = Put( out, set.fixedBits );
    out = FieldOperator<BigEndian, std::uint8_t>::Write( out, OctetField(), set.fixedBitCount );
    return FieldOperator<BigEndian, std::uint8_t>::Write( out, OctetField(), set.hashBitCount );
}

SplitRange<std::uint8_t const*> operator>>( SplitRange<std::uint8_t const*> in,
                                            SensorHashSet& set ) {
    std::uint32_t count = 0;
    in = Get( in, count );
    CheckCountFitsInput( count, 4, in );
    std::vector<unsigned int> hashes( count );
    for ( unsigned int& hash : hashes ) {
        in = Get( in, hash );
    }
    unsigned int fixedBits = 0;
    std::uint8_t fixedBitCount = 0;
    std::uint8_t hashBitCount = 0;
    in = Get( in, fixedBits );
    in = FieldOperator<BigEndian, std::uint8_t>::Read( in, OctetField(), fixedBitCount );
    in = FieldOperator<BigEndian, std::uint8_t>::Read( in, OctetField(), hashBitCount );
    set = SensorHashSet( hashes, fixedBits, fixedBitCount, hashBitCount );
    return in;
}

SplitRange<std::uint8_t*> FieldOperator<HypothesisProtocol_1, SensorHashSet>::Write(
    SplitRange<std::uint8_t*> buffer, HypothesisProtocol_1 const&, SensorHashSet const& set ) {
    return buffer << set;
}

SplitRange<std::uint8_t const*> FieldOperator<HypothesisProtocol_1, SensorHashSet>::Read(
    SplitRange<std::uint8_t const*> buffer, HypothesisProtocol_1 const&, SensorHashSet& set ) {
    return buffer >> set;
}

SplitRange<std::uint8_t*> FieldOperator<HypothesisProtocol_1, SensorHashMessage>::Write(
    SplitRange<std::uint8_t*> buffer,
    HypothesisProtocol_1 const&,
    SensorHashMessage const& message ) {
    return buffer << static_cast<SensorHashSet const&>( message );
}

SplitRange<std::uint8_t const*> FieldOperator<HypothesisProtocol_1, SensorHashMessage>::Read(
    SplitRange<std::uint8_t const*> buffer,
    HypothesisProtocol_1 const&,
    SensorHashMessage& message ) {
    SensorHashSet set;
    buffer = buffer >> set;
    message = SensorHashMessage( set );
    return buffer;
}

SplitRange<std::uint8_t*> FieldOperator<HypothesisProtocol_1, ServerHashMessageClear>::Write(
    SplitRange<std::uint8_t*> buffer,
    HypothesisProtocol_1 const&,
    ServerHashMessageClear const& message ) {
    return Put( buffer, message.value );
}

SplitRange<std::uint8_t const*> FieldOperator<HypothesisProtocol_1, ServerHashMessageClear>::Read(
    SplitRange<std::uint8_t const*> buffer,
    HypothesisProtocol_1 const&,
    ServerHashMessageClear& message ) {
    unsigned int value = 0;
    buffer = Get( buffer, value );
    message = ServerHashMessageClear( value );
    return buffer;
}

SplitRange<std::uint8_t*> FieldOperator<HypothesisProtocol_1, ServerHashMessageSigned>::Write(
    SplitRange<std::uint8_t*> buffer,
    HypothesisProtocol_1 const&,
    ServerHashMessageSigned const& message ) {
    buffer = Put( buffer, message.epochHash );
    buffer = Put( buffer, message.settingsHash );
    buffer = Put( buffer, message.valuesHash );
    buffer = Put( buffer, message.sensorsHash );
    buffer = Put( buffer, message.highestQuestionID );
    if ( TheMinClientVersion() >= kFullServerHashVersion ) {
        buffer = Put( buffer, message.highestActionID );
        buffer = Put( buffer, message.highestActionStopID );
    }
    return buffer;
}

SplitRange<std::uint8_t const*> FieldOperator<HypothesisProtocol_1, ServerHashMessageSigned>::Read(
    SplitRange<std::uint8_t const*> buffer,
    HypothesisProtocol_1 const&,
    ServerHashMessageSigned& message ) {
    ServerHashMessageSigned read;
    buffer = Get( buffer, read.epochHash );
    buffer = Get( buffer, read.settingsHash );
    buffer = Get( buffer, read.valuesHash );
    buffer = Get( buffer, read.sensorsHash );
    buffer = Get( buffer, read.highestQuestionID );
    if ( TheMinClientVersion() >= kFullServerHashVersion ) {
        buffer = Get( buffer, read.highestActionID );
        buffer = Get( buffer, read.highestActionStopID );
    }
    message = read;
    return buffer;
}

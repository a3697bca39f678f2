// SensorHashSet.h - bucketed hashes of sensor content hashes, and the sensor-hash and server-hash
// messages.

#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "Messages/HypothesisProtocol.h"
#include "Messages/SignedPair.h"

// The sensors whose name hashes share the top fixedBitCount bits of fixedBits, cut into
// 2^hashBitCount buckets by the bits that follow; each bucket carries one hash of the content
// hashes of its sensors. The default set fixes all 32 bits and covers only name hash 0.
class SensorHashSet {
public:
    SensorHashSet();
    // Takes over the contents of hashes, which must hold 2^hashBitCount entries; fixedBits is
    // masked to the fixed and hash bits. Refuses hashBitCount above 31 and counts above 32 bits
    // in all, which no bucket arithmetic can serve.
    SensorHashSet( std::vector<unsigned int>& hashes,
                   unsigned int fixedBits,
                   unsigned char fixedBitCount,
                   unsigned char hashBitCount );

    // The top f + h bits set (none when both are 0).
    static unsigned GetBitMask( unsigned char f, unsigned char h );
    // The lowest name hash of bucket index.
    static unsigned GetBitPattern( unsigned fixedBits,
                                   unsigned char f,
                                   unsigned char h,
                                   unsigned index );
    // The h bits after the first f bits of hash; 0 when h is 0.
    static unsigned GetIndex( unsigned hash, unsigned char f, unsigned char h );
    // hash with all but its top f bits cleared.
    static unsigned GetFixedBits( unsigned hash, unsigned char f );
    // 0 for none, the hash itself for one, else FNV-1a (64-bit, low 32 bits kept) of the
    // decimal hashes each followed by "|".
    static unsigned MakeHashOfHashes( std::vector<unsigned int> const& hashes );

    unsigned GetBitMask() const { return GetBitMask( fixedBitCount, hashBitCount ); }

    // The lowest name hash of bucket index; for index 2^hashBitCount the first name hash past
    // the set, 0 meaning the end of the space.
    unsigned GetBitPattern( unsigned index ) const;

    bool IsMatch( unsigned hash, unsigned index ) const {
        return ( hash & GetBitMask() ) == GetBitPattern( index );
    }

    std::vector<unsigned int> hashes;
    unsigned int fixedBits = 0;
    unsigned char fixedBitCount = 32;
    unsigned char hashBitCount = 0;

    friend bool operator==( SensorHashSet const&, SensorHashSet const& ) = default;
};

// The count, the bucket hashes, fixedBits, then the two counts as one octet each.
SplitRange<std::uint8_t*> operator<<( SplitRange<std::uint8_t*> out, SensorHashSet const& set );
// A count larger than the input throws InputRangeTooSmall before anything is reserved; bad bit
// counts fail as the constructor does. The target changes only on success.
SplitRange<std::uint8_t const*> operator>>( SplitRange<std::uint8_t const*> in,
                                            SensorHashSet& set );

// A finer set the server asks an agent to answer.
class SensorHashMessage : public SensorHashSet {
public:
    SensorHashMessage() = default;

    explicit SensorHashMessage( SensorHashSet const& set ) : SensorHashSet( set ) {}
};

class ServerHashMessageClear {
public:
    ServerHashMessageClear() = default;

    explicit ServerHashMessageClear( unsigned int value ) : value( value ) {}

    unsigned int value = 0;

    friend bool operator==( ServerHashMessageClear const&,
                            ServerHashMessageClear const& ) = default;
};

// The server's current content hashes and highest IDs.
class ServerHashMessageSigned {
public:
    ServerHashMessageSigned() = default;

    ServerHashMessageSigned( unsigned int epochHash,
                             unsigned int settingsHash,
                             unsigned int valuesHash,
                             unsigned int sensorsHash,
                             unsigned int highestQuestionID,
                             unsigned int highestActionID,
                             unsigned int highestActionStopID )
        : epochHash( epochHash ),
          settingsHash( settingsHash ),
          valuesHash( valuesHash ),
          sensorsHash( sensorsHash ),
          highestQuestionID( highestQuestionID ),
          highestActionID( highestActionID ),
          highestActionStopID( highestActionStopID ) {}

    unsigned int epochHash = 0;
    unsigned int settingsHash = 0;
    unsigned int valuesHash = 0;
    unsigned int sensorsHash = 0;
    unsigned int highestQuestionID = 0;
    unsigned int highestActionID = 0;
    unsigned int highestActionStopID = 0;

    friend bool operator==( ServerHashMessageSigned const&,
                            ServerHashMessageSigned const& ) = default;
};

// The clear part, then the signed part.
using ServerHashMessage = std::pair<ServerHashMessageClear, ServerHashMessageSigned>;

template <>
struct FieldOperator<HypothesisProtocol_1, SensorHashSet> {
    static SplitRange<std::uint8_t*> Write( SplitRange<std::uint8_t*> buffer,
                                            HypothesisProtocol_1 const& protocol,
                                            SensorHashSet const& set );
    static SplitRange<std::uint8_t const*> Read( SplitRange<std::uint8_t const*> buffer,
                                                 HypothesisProtocol_1 const& protocol,
                                                 SensorHashSet& set );
};

// Exactly as its set.
template <>
struct FieldOperator<HypothesisProtocol_1, SensorHashMessage> {
    static SplitRange<std::uint8_t*> Write( SplitRange<std::uint8_t*> buffer,
                                            HypothesisProtocol_1 const& protocol,
                                            SensorHashMessage const& message );
    static SplitRange<std::uint8_t const*> Read( SplitRange<std::uint8_t const*> buffer,
                                                 HypothesisProtocol_1 const& protocol,
                                                 SensorHashMessage& message );
};

template <>
struct FieldOperator<HypothesisProtocol_1, ServerHashMessageClear> {
    static SplitRange<std::uint8_t*> Write( SplitRange<std::uint8_t*> buffer,
                                            HypothesisProtocol_1 const& protocol,
                                            ServerHashMessageClear const& message );
    static SplitRange<std::uint8_t const*> Read( SplitRange<std::uint8_t const*> buffer,
                                                 HypothesisProtocol_1 const& protocol,
                                                 ServerHashMessageClear& message );
};

// The seven numbers; only the first five while agents older than 0x1000092 are served, the
// last two then reading as 0.
template <>
struct FieldOperator<HypothesisProtocol_1, ServerHashMessageSigned> {
    static SplitRange<std::uint8_t*> Write( SplitRange<std::uint8_t*> buffer,
                                            HypothesisProtocol_1 const& protocol,
                                            ServerHashMessageSigned const& message );
    static SplitRange<std::uint8_t const*> Read( SplitRange<std::uint8_t const*> buffer,
                                                 HypothesisProtocol_1 const& protocol,
                                                 ServerHashMessageSigned& message );
};

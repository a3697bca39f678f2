// RegistrationSupport.h - the registration service's exception classes, its kept signed blocks
// and the small helpers its loaders and replies share.

#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Foundation/Exceptions.h"
#include "Foundation/Range.h"
#include "Messages/HypothesisProtocol.h"

class AuthenticatedBlock;
class AuthenticationCreator;
class DatabaseConnectionPool;
class KorvelDatabaseQuery;
class StopInterface;
class MessageEndpoint;
class SocketAddress;

// Each message is the class's fixed text followed directly by the detail.
class ReferencedSensorNotFound : public DetailedException {
public:
    explicit ReferencedSensorNotFound( std::string const& detail );
};

class ActionPackageFileNotFound : public DetailedException {
public:
    explicit ActionPackageFileNotFound( std::string const& detail );
};

class ActionPackageNotFound : public DetailedException {
public:
    explicit ActionPackageNotFound( std::string const& detail );
};

class UndefinedGroup : public DetailedException {
public:
    explicit UndefinedGroup( std::string const& detail );
};

class NoMaxAgeFound : public DetailedException {
public:
    explicit NoMaxAgeFound( std::string const& detail );
};

// The four kinds of lowest active id that registrations tell agents.
enum WhichLowestID : unsigned {
    LowestQuestionID = 0,
    LowestActionID = 1,
    LowestActionStopID = 2,
    LowestStatsID = 3,
};

// A correlation job as picked up from the database: the implication to test and how many more
// registrations are to receive it.
struct CorrelationJob {
    std::uint32_t id = 0;
    std::uint32_t causeWhat = 0;
    std::uint32_t causeHow = 0;
    std::uint32_t effectWhat = 0;
    std::uint32_t effectHow = 0;
    std::uint32_t descendants = 0;
    std::uint32_t count = 0;

    friend bool operator==( CorrelationJob const&, CorrelationJob const& ) = default;
};

// The hashes a sensor block was signed with: the sensor's content and its two neighbours.
struct SensorHashTriple {
    std::uint32_t contentHash = 0;
    std::uint32_t previousHash = 0;
    std::uint32_t nextHash = 0;

    friend bool operator==( SensorHashTriple const&, SensorHashTriple const& ) = default;
};

// After a labelled message was written into a range sized for it: OutputRangeTooBig when room is
// left over. An unordered range already fails its own check when it is made.
void CheckOutputRangeFilled( SplitRange<std::uint8_t*> const& range );

// Storage for n 32-bit values; std::bad_alloc when n values do not fit a size_t.
std::unique_ptr<std::uint32_t[]> AllocateUIntArray( std::size_t n );

// Decimal text, grouped as the global locale groups digits when it is not the classic one.
std::string UIntToString( std::uint32_t value );
std::string ULongToString( std::uint64_t value );

// The text that begins every log line of one registration: the host name, ": ", the reported
// address, then ":" and the NAT address the connection came from, unless both addresses have the
// same IPv6 form. A failure while building it keeps what was built so far.
std::string MakeAgentLabel( std::string const& hostName,
                            SocketAddress const& reported,
                            MessageEndpoint const& endpoint );

// The creator's token over the bytes of the text, as upper-case hexadecimal; package and sensor
// signatures are stored in this form.
std::string MakeTokenString( std::string const& text, AuthenticationCreator& creator );

// Runs the signature procedure once per (id, token) pair on one pooled connection, the id bound
// as idName and the token as long text; false when a stop came first. Pairs executed before a
// failure or a stop stay stored; database errors propagate.
bool StoreSignatureTokens( DatabaseConnectionPool& pool,
                           KorvelDatabaseQuery const& procedure,
                           char const* idName,
                           std::vector<std::pair<unsigned, std::string>> const& tokens,
                           StopInterface& stop );

// A signed block as the server keeps it: the wire bytes of an AuthenticatedBlock (its labelled
// octets, then the token with its length) at their exact size, so that tens of thousands of kept
// blocks do not each take the 65 KiB of the in-place form. Written to the wire unchanged.
class KeptSignedBlock {
public:
    KeptSignedBlock() = default;
    explicit KeptSignedBlock( AuthenticatedBlock const& block );

    Range<std::uint8_t const*> Octets() const {
        return Range<std::uint8_t const*>( m_octets.data(), m_octets.data() + m_octets.size() );
    }

    bool Empty() const { return m_octets.empty(); }

    // The in-place form, for code that verifies or parses the block.
    AuthenticatedBlock ToAuthenticatedBlock() const;

    friend bool operator==( KeptSignedBlock const& a, KeptSignedBlock const& b ) {
        return a.m_octets == b.m_octets;
    }

private:
    std::vector<std::uint8_t> m_octets;
};

template <>
struct FieldOperator<HypothesisProtocol_1, KeptSignedBlock> {
    // OutputRangeTooSmall when the block does not fit.
    static SplitRange<std::uint8_t*> Write( SplitRange<std::uint8_t*> buffer,
                                            HypothesisProtocol_1 const& protocol,
                                            KeptSignedBlock const& block );
};

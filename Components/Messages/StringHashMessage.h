// StringHashMessage.h - the texts behind reported hashes, and the server's requests for them again.

#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Messages/HypothesisProtocol.h"
#include "Runtime/AbsoluteTime.h"

class LogStream;

// One observed value: the what hash of its sensor and the hash of the value.
struct EventID {
    std::uint32_t whatHash = 0;
    std::uint32_t valueHash = 0;

    bool Empty() const { return whatHash == 0 && valueHash == 0; }

    friend auto operator<=>( EventID const&, EventID const& ) = default;
};

LogStream& operator<<( LogStream& stream, EventID const& id );

// The first half, then the second.
template <>
struct FieldOperator<HypothesisProtocol_1, EventID> {
    static SplitRange<std::uint8_t*> Write( SplitRange<std::uint8_t*> buffer,
                                            HypothesisProtocol_1 const& protocol,
                                            EventID const& id );
    static SplitRange<std::uint8_t const*> Read( SplitRange<std::uint8_t const*> buffer,
                                                 HypothesisProtocol_1 const& protocol,
                                                 EventID& id );
};

// A text with its hash, on its way to the server. Owns its text.
class StringHashMessage {
public:
    StringHashMessage() = default;

    StringHashMessage( std::uint32_t stringHash,
                       std::string text,
                       std::uint32_t parentHash,
                       std::uint32_t whatHash,
                       std::uint32_t ttl,
                       bool tryReport,
                       bool pluralSet )
        : stringHash( stringHash ),
          parentHash( parentHash ),
          whatHash( whatHash ),
          text( std::move( text ) ),
          ttl( ttl ),
          tryReport( tryReport ),
          pluralSet( pluralSet ) {}

    std::uint32_t stringHash = 0;
    std::uint32_t parentHash = 0;
    std::uint32_t whatHash = 0;
    std::string text;
    std::uint32_t ttl = 0;
    bool tryReport = false;
    bool pluralSet = false;

    friend bool operator==( StringHashMessage const&, StringHashMessage const& ) = default;
};

// The pairs whose texts a server lacks. Servers fill only the first list.
class StringRetryMessage {
public:
    using Entry = std::pair<EventID, unsigned int>;

    std::vector<Entry> first;
    std::vector<Entry> second;
    std::uint32_t ttl = 0;

    friend bool operator==( StringRetryMessage const&, StringRetryMessage const& ) = default;
};

class StringRetryMessageClear {
public:
    std::uint32_t ttl = 0;

    friend bool operator==( StringRetryMessageClear const&,
                            StringRetryMessageClear const& ) = default;
};

class StringRetryMessageSigned {
public:
    StringRetryMessageSigned() = default;

    StringRetryMessageSigned( std::vector<StringRetryMessage::Entry> first,
                              std::vector<StringRetryMessage::Entry> second,
                              std::uint32_t ttl,
                              AbsoluteTime expiry )
        : message{ std::move( first ), std::move( second ), ttl }, expiry( expiry ) {}

    StringRetryMessage message;
    AbsoluteTime expiry;

    friend bool operator==( StringRetryMessageSigned const&,
                            StringRetryMessageSigned const& ) = default;
};

// "string <hash> ttl=<ttl> tryReport=<0|1>[ (parent <hash>)] = "<text>"".
LogStream& operator<<( LogStream& stream, StringHashMessage const& message );
// "retry strings ttl=<ttl>".
LogStream& operator<<( LogStream& stream, StringRetryMessage const& message );
LogStream& operator<<( LogStream& stream, StringRetryMessageClear const& message );
LogStream& operator<<( LogStream& stream, StringRetryMessageSigned const& message );

// Seven words (the flags as 1 or 0), then the text's length and octets.
template <>
struct FieldOperator<HypothesisProtocol_1, StringHashMessage> {
    static SplitRange<std::uint8_t*> Write( SplitRange<std::uint8_t*> buffer,
                                            HypothesisProtocol_1 const& protocol,
                                            StringHashMessage const& message );
    static SplitRange<std::uint8_t const*> Read( SplitRange<std::uint8_t const*> buffer,
                                                 HypothesisProtocol_1 const& protocol,
                                                 StringHashMessage& message );
};

// The ttl, both counts, then the entries of 12 octets each. Entries are read one at a time, so a
// count beyond the input fails at the first missing entry without reserving for it.
template <>
struct FieldOperator<HypothesisProtocol_1, StringRetryMessage> {
    static SplitRange<std::uint8_t*> Write( SplitRange<std::uint8_t*> buffer,
                                            HypothesisProtocol_1 const& protocol,
                                            StringRetryMessage const& message );
    static SplitRange<std::uint8_t const*> Read( SplitRange<std::uint8_t const*> buffer,
                                                 HypothesisProtocol_1 const& protocol,
                                                 StringRetryMessage& message );
};

template <>
struct FieldOperator<HypothesisProtocol_1, StringRetryMessageClear> {
    static SplitRange<std::uint8_t*> Write( SplitRange<std::uint8_t*> buffer,
                                            HypothesisProtocol_1 const& protocol,
                                            StringRetryMessageClear const& message );
    static SplitRange<std::uint8_t const*> Read( SplitRange<std::uint8_t const*> buffer,
                                                 HypothesisProtocol_1 const& protocol,
                                                 StringRetryMessageClear& message );
};

// The retry message, then the expiry as whole minutes since 2001 (0 before, 0xFFFFFFFF beyond
// 32 bits; NaN throws ConversionLostNaN).
template <>
struct FieldOperator<HypothesisProtocol_1, StringRetryMessageSigned> {
    static SplitRange<std::uint8_t*> Write( SplitRange<std::uint8_t*> buffer,
                                            HypothesisProtocol_1 const& protocol,
                                            StringRetryMessageSigned const& message );
    static SplitRange<std::uint8_t const*> Read( SplitRange<std::uint8_t const*> buffer,
                                                 HypothesisProtocol_1 const& protocol,
                                                 StringRetryMessageSigned& message );
};

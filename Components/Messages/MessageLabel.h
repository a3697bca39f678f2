// MessageLabel.h - the simple label (version and code) and the full label that heads a datagram.

#pragma once

#include <cstdint>

#include "Foundation/Range.h"
#include "Messages/MessageIntents.h"
#include "Messages/PortableTypeNames.h"
#include "Network/ClientAddress.h"

// A version and one code: the type name's number XOR the intent's number. Ordered by version,
// then code.
class SimpleMessageLabel {
public:
    SimpleMessageLabel() = default;

    SimpleMessageLabel( unsigned short version, std::uint32_t code )
        : m_version( version ), m_code( code ) {}

    SimpleMessageLabel( unsigned short version,
                        RegisteredName<PortableTypeNameNamespace> const& type,
                        RegisteredName<MessageIntentNamespace> const& intent )
        : m_version( version ), m_code( type.Number() ^ intent.Number() ) {}

    unsigned short Version() const { return m_version; }

    std::uint32_t Code() const { return m_code; }

    friend bool operator==( SimpleMessageLabel const& a, SimpleMessageLabel const& b ) {
        return a.m_version == b.m_version && a.m_code == b.m_code;
    }

    friend bool operator<( SimpleMessageLabel const& a, SimpleMessageLabel const& b ) {
        return a.m_version != b.m_version ? a.m_version < b.m_version : a.m_code < b.m_code;
    }

private:
    unsigned short m_version = 0;
    std::uint32_t m_code = 0;
};

// 8 octets: 00 00, the version, the code, big-endian. The reader also takes the older 6-octet
// form that begins with a nonzero version; a failed read leaves the label unchanged.
SplitRange<std::uint8_t*> operator<<( SplitRange<std::uint8_t*> out,
                                      SimpleMessageLabel const& label );
SplitRange<std::uint8_t const*> operator>>( SplitRange<std::uint8_t const*> in,
                                            SimpleMessageLabel& label );

// The simple label, then the sender's and the addressee's address pairs. Equality and order look
// at the simple label only, so a table keyed by labels ignores the addresses.
class MessageLabel {
public:
    MessageLabel() = default;

    explicit MessageLabel( SimpleMessageLabel const& label,
                           ClientAddress const& from = ClientAddress(),
                           ClientAddress const& to = ClientAddress() )
        : label( label ), from( from ), to( to ) {}

    SimpleMessageLabel label;
    ClientAddress from;
    ClientAddress to;

    friend bool operator==( MessageLabel const& a, MessageLabel const& b ) {
        return a.label == b.label;
    }

    friend bool operator<( MessageLabel const& a, MessageLabel const& b ) {
        return a.label < b.label;
    }
};

SplitRange<std::uint8_t*> operator<<( SplitRange<std::uint8_t*> out, MessageLabel const& label );
SplitRange<std::uint8_t const*> operator>>( SplitRange<std::uint8_t const*> in,
                                            MessageLabel& label );

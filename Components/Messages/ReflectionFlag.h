// ReflectionFlag.h - the agent's reflection flags (activity counter word 29) and their texts.

#pragma once

#include <cstdint>
#include <string>

class JSONWriter;
class XMLWriter;

// Bits 0-1 the sending mode, 2 slow link behind, 3 slow link ahead, 4 leader, 5 blocked, 6-7 the
// receiving mode; bits 8 to 31 carry nothing.
class ReflectionFlag {
public:
    explicit ReflectionFlag( std::uint32_t value );

    std::uint32_t Value() const { return m_value; }

    bool SendBoth() const { return ( m_value & 0x03 ) == 0; }

    bool SendBackwardOnly() const { return ( m_value & 0x03 ) == 1; }

    bool SendForwardOnly() const { return ( m_value & 0x03 ) == 2; }

    bool SendNone() const { return ( m_value & 0x03 ) == 3; }

    bool SlowLinkBehind() const { return ( m_value & 0x04 ) != 0; }

    bool SlowLinkAhead() const { return ( m_value & 0x08 ) != 0; }

    bool LeaderFlag() const { return ( m_value & 0x10 ) != 0; }

    bool BlockedFlag() const { return ( m_value & 0x20 ) != 0; }

    bool RecvBoth() const { return ( m_value & 0xC0 ) == 0; }

    bool RecvForwardOnly() const { return ( m_value & 0xC0 ) == 0x40; }

    bool RecvBackwardOnly() const { return ( m_value & 0xC0 ) == 0x80; }

    bool RecvNone() const { return ( m_value & 0xC0 ) == 0xC0; }

    // "None", "Backward Only", "Forward Only" or empty.
    std::string const& SendState() const { return m_sendState; }

    // "None", "Previous Only", "Next Only" or empty.
    std::string const& ReceiveState() const { return m_receiveState; }

    // "Leader", "Blocked", "Slow Link Ahead", "Slow Link Behind" as set, joined by ", ".
    std::string const& Status() const { return m_status; }

private:
    std::uint32_t m_value;
    std::string m_sendState;
    std::string m_receiveState;
    std::string m_status;
};

// The three texts as "send_state", "receive_state" and "status", in that order.
template <typename W>
void DoSerializeReflectionFlag( W& writer, ReflectionFlag const& flag );

// String members of the current JSON object.
void SeralizeReflectionFlag( JSONWriter& writer, ReflectionFlag const& flag );
// Elements holding the texts.
void SeralizeReflectionFlag( XMLWriter& writer, ReflectionFlag const& flag );

// NetworkProtocolMultiplexer.h - the filter that recognises the protocol of an accepted
// connection from its first bytes, and the recogniser of TLS.

#pragma once

#include <cstdint>
#include <memory>
#include <typeinfo>
#include <vector>

#include "Foundation/Exceptions.h"
#include "Foundation/Range.h"
#include "Network/ProtocolDescriptor.h"
#include "Network/StreamPumpFactory.h"

class Clock;
class SSLContext;
class SSLContextConfiguration;
class ThreadModel;

// Thrown out of a connection's first deliveries when a protocol is required and none matched;
// the pump then ends the connection.
class NetworkProtocolMultiplexerUnidentifiedProtocol : public BasicException {};

// Hands each accepted connection to the stream of the first protocol its first bytes show (of
// several, the one installed last), or to the default stream. Configured on one thread before
// connections are accepted; each filter it makes copies the configuration of that moment and
// is driven by its connection's pump alone.
class NetworkProtocolMultiplexer : public StreamFilterFactory {
public:
    NetworkProtocolMultiplexer() = default;

    void InstallProtocolDescriptor( std::shared_ptr<ProtocolDescriptor> descriptor );
    // Filters made afterwards end connections that no descriptor recognises.
    void SetMustFindMatchingProtocol();
    bool HasProtocolDescriptor( std::type_info const& type ) const;

    std::shared_ptr<StreamPump::Stream> NewStreamFilter(
        std::shared_ptr<StreamPump::Stream> defaultStream ) override;

private:
    std::vector<std::shared_ptr<ProtocolDescriptor>> m_descriptors;
    bool m_mustFindMatchingProtocol = false;
};

// Recognises a TLS client hello by its record header and answers it as a TLS server.
class TLSProtocolDescriptor : public ProtocolDescriptor {
public:
    TLSProtocolDescriptor( SSLContextConfiguration const& configuration,
                           Clock& clock,
                           ThreadModel& threadModel );
    ~TLSProtocolDescriptor() override;

    unsigned RequiredBytes() override { return 3; }

    bool HeaderMatches( Range<std::uint8_t const*> data ) override;
    std::shared_ptr<StreamPump::Stream> GetStream(
        std::shared_ptr<StreamPump::Stream> inner ) override;

    // A handshake record (22) of major version 3 and minor version 1 to 3.
    static bool MatchesTLSHeader( Range<std::uint8_t const*> data );

private:
    Clock& m_clock;
    ThreadModel& m_threadModel;
    std::shared_ptr<SSLContext> m_context;
};

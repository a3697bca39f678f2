// NetworkProtocolMultiplexer.cpp - per-connection protocol recognition and the TLS recogniser.

#include "Network/NetworkProtocolMultiplexer.h"

#include <cstring>

#include "Cryptosystem/SSLContext.h"
#include "Foundation/Assertions.h"
#include "Foundation/LogStream.h"
#include "Network/SSLPipe.h"
#include "Runtime/Cryptosystem.h"

namespace {

// Holds back the first bytes of one connection until the descriptors can decide, then passes
// everything on to the chosen stream. Driven by one pump thread; no lock.
class MultiplexerInstance : public StreamPump::Stream {
public:
    MultiplexerInstance( std::shared_ptr<StreamPump::Stream> defaultStream,
                         std::vector<std::shared_ptr<ProtocolDescriptor>> descriptors,
                         bool mustFindMatchingProtocol )
        : m_defaultStream( std::move( defaultStream ) ),
          m_descriptors( std::move( descriptors ) ),
          m_mustFindMatchingProtocol( mustFindMatchingProtocol ) {}

    int Receive( Range<std::uint8_t const*> data,
                 MessageEndpoint& endpoint,
                 StopInterface* stop ) override {
        KORVEL_LOG( 90, "MultiplexerInstance::StreamMultiplexer: received data, " << data.size()
                                                                                  << " bytes" );
        if ( m_decided ) {
            return Pass( data, data.size(), endpoint, stop );
        }
        if ( data.empty() ) {
            return CloseUndecided( endpoint, stop );
        }
        m_heldBack.insert( m_heldBack.end(), data.begin(), data.end() );
        if ( !Decide() ) {
            return 0;
        }
        // Everything held back goes on once; the buffer is not needed afterwards.
        std::vector<std::uint8_t> const pending = std::move( m_heldBack );
        m_heldBack.clear();
        return Pass( AllAsArray( pending ), data.size(), endpoint, stop );
    }

private:
    // True once a stream is selected; throws when a required match is missing.
    bool Decide() {
        Range<std::uint8_t const*> const seen = AllAsArray( m_heldBack );
        bool everyoneDecided = true;
        for ( std::shared_ptr<ProtocolDescriptor> const& protocol : m_descriptors ) {
            KORVEL_ASSERT( protocol );
            if ( seen.size() < protocol->RequiredBytes() ) {
                everyoneDecided = false;
            } else if ( protocol->HeaderMatches( seen ) ) {
                // A later match wins.
                m_selected = protocol->GetStream( m_defaultStream );
            }
        }
        if ( !m_selected && everyoneDecided ) {
            if ( m_mustFindMatchingProtocol ) {
                KORVEL_LOG( 0, "MultiplexerInstance::ReadIdentifierBytes: no protocol identifier" );
                throw NetworkProtocolMultiplexerUnidentifiedProtocol();
            }
            KORVEL_LOG( 90,
                        "MultiplexerInstance::ReadIdentifierBytes: using default stream functor" );
            m_selected = m_defaultStream;
        }
        m_decided = m_selected != nullptr;
        return m_decided;
    }

    // The connection ended before a decision: without a required match the default stream
    // gets the bytes held back as data and then the end of the stream, each once.
    int CloseUndecided( MessageEndpoint& endpoint, StopInterface* stop ) {
        m_decided = true;
        if ( m_mustFindMatchingProtocol ) {
            return 1;
        }
        m_selected = m_defaultStream;
        if ( !m_heldBack.empty() ) {
            std::vector<std::uint8_t> const pending = std::move( m_heldBack );
            m_heldBack.clear();
            Pass( AllAsArray( pending ), 0, endpoint, stop );
        }
        return Pass( Range<std::uint8_t const*>(), 0, endpoint, stop );
    }

    // The log names the size of the delivery that led here, not of what is passed on.
    int Pass( Range<std::uint8_t const*> data,
              std::size_t received,
              MessageEndpoint& endpoint,
              StopInterface* stop ) {
        if ( !m_selected ) {
            return 1;
        }
        KORVEL_LOG( 90, "MultiplexerInstance::StreamMultiplexer: writing "
                            << received << " bytes to stream functor" );
        return m_selected->Receive( data, endpoint, stop );
    }

    std::shared_ptr<StreamPump::Stream> m_selected;
    std::shared_ptr<StreamPump::Stream> m_defaultStream;
    std::vector<std::shared_ptr<ProtocolDescriptor>> m_descriptors;
    std::vector<std::uint8_t> m_heldBack;
    bool m_mustFindMatchingProtocol;
    bool m_decided = false;
};

}  // namespace

void NetworkProtocolMultiplexer::InstallProtocolDescriptor(
    std::shared_ptr<ProtocolDescriptor> descriptor ) {
    m_descriptors.push_back( std::move( descriptor ) );
}

void NetworkProtocolMultiplexer::SetMustFindMatchingProtocol() {
    m_mustFindMatchingProtocol = true;
}

bool NetworkProtocolMultiplexer::HasProtocolDescriptor( std::type_info const& type ) const {
    for ( std::shared_ptr<ProtocolDescriptor> const& descriptor : m_descriptors ) {
        if ( !descriptor ) {
            continue;
        }
        ProtocolDescriptor const& held = *descriptor;
        if ( std::strcmp( typeid( held ).name(), type.name() ) == 0 ) {
            return true;
        }
    }
    return false;
}

std::shared_ptr<StreamPump::Stream> NetworkProtocolMultiplexer::NewStreamFilter(
    std::shared_ptr<StreamPump::Stream> defaultStream ) {
    return std::make_shared<MultiplexerInstance>( std::move( defaultStream ), m_descriptors,
                                                  m_mustFindMatchingProtocol );
}

TLSProtocolDescriptor::TLSProtocolDescriptor( SSLContextConfiguration const& configuration,
                                              Clock& clock,
                                              ThreadModel& threadModel )
    : m_clock( clock ),
      m_threadModel( threadModel ),
      m_context( KorvelCryptosystem()->NewSSLContext( configuration, false ) ) {}

TLSProtocolDescriptor::~TLSProtocolDescriptor() = default;

bool TLSProtocolDescriptor::HeaderMatches( Range<std::uint8_t const*> data ) {
    return MatchesTLSHeader( data );
}

bool TLSProtocolDescriptor::MatchesTLSHeader( Range<std::uint8_t const*> data ) {
    if ( data.size() < 3 ) {
        return false;
    }
    std::uint8_t const* const bytes = data.begin();
    return bytes[0] == 0x16 && bytes[1] == 3 && bytes[2] >= 1 && bytes[2] <= 3;
}

std::shared_ptr<StreamPump::Stream> TLSProtocolDescriptor::GetStream(
    std::shared_ptr<StreamPump::Stream> inner ) {
    KORVEL_LOG( 90, "TLSProtocolDescriptor::GetStream: Identified TLS connection" );
    return std::make_shared<SSLPipeStream>( m_clock, m_threadModel, std::move( inner ), m_context );
}

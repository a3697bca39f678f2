// RegistrationReply.cpp - the reply buffer of one registration.

#include "Server/Registration/RegistrationReply.h"

RegistrationReply::RegistrationReply( MessageSender& sender, MessageEndpoint& endpoint )
    : m_sender( sender ),
      m_endpoint( endpoint ),
      m_source( sender.GetNetworkConfig().GetSourceAddress() ),
      m_consolidationOff( sender.GetNetworkConfig().disablePacketConsolidationFlag.Get() ) {}

void RegistrationReply::Allocate() {
    // Left uninitialised: only written octets are ever sent.
    m_buffer.reset( new std::uint8_t[BUFFER_SIZE] );
    Drop();
}

void RegistrationReply::Flush() {
    if ( !m_fill.Fore().empty() ) {
        m_sender.SendMultipleWithoutAcks( Range<std::uint8_t const*>( m_fill.Fore() ), m_endpoint );
    }
    Drop();
}

void RegistrationReply::Drop() {
    if ( m_buffer != nullptr ) {
        m_fill = SplitRange<std::uint8_t*>(
            Range<std::uint8_t*>( m_buffer.get(), m_buffer.get() + BUFFER_SIZE ) );
    }
}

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

SplitRange<std::uint8_t*> RegistrationReply::WriteLabel(
    SplitRange<std::uint8_t*> out,
    RegisteredName<PortableTypeNameNamespace> const& type,
    MessageIntent const& intent ) const {
    SimpleMessageLabel const simple( 1, type, intent );
    if ( m_labelSize == 0 || !( m_labelKey == simple ) ) {
        MessageLabel const label( simple, m_source, m_endpoint.GetDestinationAddress() );
        SplitRange<std::uint8_t*> kept( Range<std::uint8_t*>(
            m_labelOctets.data(), m_labelOctets.data() + m_labelOctets.size() ) );
        try {
            kept = kept << label;
        } catch ( OutputRangeTooSmall const& ) {
            m_labelSize = 0;
            return out << label;
        }
        m_labelKey = simple;
        m_labelSize = kept.Fore().size();
    }
    return out << Range<std::uint8_t const*>( m_labelOctets.data(),
                                              m_labelOctets.data() + m_labelSize );
}

// MessageDemultiplexer.cpp - the receive road of datagrams and the recognition of reflection
// messages.

#include "Messages/MessageDemultiplexer.h"

#include "Foundation/Hex.h"
#include "Foundation/LogStream.h"
#include "Logging/ActivityCounters.h"
#include "Messages/RingMessages.h"

int MessageDemultiplexer::Receive( Range<std::uint8_t const*> datagram,
                                   MessageEndpoint& endpoint,
                                   StopInterface* stop ) {
    if ( datagram.empty() ) {
        return 1;
    }
    MessageLabel label;
    SplitRange<std::uint8_t const*> const rest =
        SplitRange<std::uint8_t const*>( datagram ) >> label;
    Range<std::uint8_t const*> const body = rest.Aft();
    endpoint.SetDestinationAddress( label.from );

    if ( m_reflectionHandler != nullptr ) {
        Potential<ClientAddress> const reflecting = m_reflectionHandler->TryParseReflectionMessage(
            label, datagram, endpoint.GetSendAddress() );
        if ( reflecting.Exists() ) {
            KORVEL_LOG( 50, "Reflection message detected" << std::endl );
            throw ReflectionMessageShortCircuit( *m_reflectionHandler, reflecting.Get() );
        }
    }
    if ( m_forwarder && m_forwarder( label, datagram, endpoint ) ) {
        KORVEL_LOG( 50, "Forwarded message of type/intent: " << label.label.Code() << std::endl );
        return 0;
    }
    TheActivityCounters().Increment( ActivityCounters::AllReceived );

    auto const found = m_handlers.find( label );
    if ( found == m_handlers.end() ) {
        KORVEL_LOG( 50, "Dropped message: no handler for message type/intent: "
                            << label.label.Code() << std::endl );
        return 0;
    }
    std::shared_ptr<Handler const> const handler = found->second;
    ( *handler )( body, endpoint, stop );
    return 0;
}

void MessageDemultiplexer::InstallRawHandler( SimpleMessageLabel const& label, Handler handler ) {
    m_handlers[MessageLabel( label )] = std::make_shared<Handler const>( std::move( handler ) );
}

Potential<ClientAddress> ReflectionMessageHandler::TryParseReflectionMessage(
    MessageLabel const& label, Range<std::uint8_t const*> datagram, ClientAddress sendAddress ) {
    RegisteredNameBase const* addNetConfig =
        RegisteredName<PortableTypeNameNamespace>::Registry().Lookup( "AddNetConfigMessage" );
    if ( addNetConfig == nullptr ) {
        addNetConfig = &NameOf<AddNetConfigMessage>();
    }
    if ( label.label.Code() !=
         ( addNetConfig->Number() ^ IntendedForHypothesisReporting().Number() ) ) {
        return Potential<ClientAddress>();
    }
    KORVEL_LOG( 60,
                "ReflectionMessageHandler: AddNetConfig=" << HexEncode( datagram ) << std::endl );
    if ( !( label.to == ClientAddress::LoopBack() ) ) {
        return Potential<ClientAddress>();
    }
    MessageLabel reread;
    SplitRange<std::uint8_t const*> in = SplitRange<std::uint8_t const*>( datagram ) >> reread;
    AddNetConfigMessage message;
    FieldOperator<HypothesisProtocol_1, AddNetConfigMessage>::Read( in, HypothesisProtocol_1(),
                                                                    message );
    ClientAddress const& announced = message.address;
    KORVEL_LOG( 60, "ReflectionMessageHandler: Reflection connection initiated from "
                        << announced.ToString() << std::endl );
    if ( RequireDestinationToMatchSendAddress() ) {
        // Ports are not compared: the peer connects from an ephemeral port.
        bool const match =
            announced.Address().Family().HasIP6( announced.Address().Storage() ) &&
            sendAddress.Address().Family().HasIP6( sendAddress.Address().Storage() ) &&
            GetIP6PortAddress( announced.Address() ).Address() ==
                GetIP6PortAddress( sendAddress.Address() ).Address();
        if ( !match ) {
            std::string const text = "Invalid reflection message: mismatching address. " +
                                     announced.Address().ToString() +
                                     " != " + sendAddress.ToString();
            KORVEL_LOG( 10, "ReflectionMessageHandler: " << text << std::endl );
            throw InvalidReflectionMessage( text );
        }
    }
    return Potential<ClientAddress>( announced );
}

// FakeFramework.h - a stand-in for the extension framework: drives an entry through its receive
// function and answers the entry's own commands with a scripted handler.

#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ExtensionSdk/ExtensionBuffer.h"
#include "ExtensionSdk/ExtensionEntry.h"
#include "Protobuf/KorvelClientExtensions.pb.h"

namespace korvel::client_extensions::api::testing {

class FakeFramework {
public:
    // Answers one command from the extension; the result is the call function's result.
    std::function<int( CommandIn const&, CommandOut& )> handler = []( CommandIn const& in,
                                                                      CommandOut& out ) {
        out.set_code( 0 );
        if ( in.has_register_provider() ) {
            out.mutable_register_provider()->set_provider_id( 1 );
        } else if ( in.has_get_provider() ) {
            out.mutable_get_provider()->set_provider_id( 50 );
        } else if ( in.has_call_provider() ) {
            out.mutable_call_provider();
        }
        return 0;
    };
    std::vector<CommandIn> received;

    static int Receive( void* context, korvel_ext_buffer const* in, korvel_ext_buffer* out ) {
        auto& self = *static_cast<FakeFramework*>( context );
        CommandIn command;
        if ( !command.ParseFromArray( in->data, static_cast<int>( in->size ) ) ) {
            return 99;
        }
        CommandOut reply;
        int result = 0;
        {
            // The extension may send from several threads.
            std::lock_guard<std::mutex> const locked( self.m_lock );
            self.received.push_back( command );
            result = self.handler( command, reply );
        }
        ProtobufMsg::CopyFrom( reply, *out );
        return result;
    }

    // Hands the framework's side to the entry as the library's entry point would.
    void Attach( ExtensionEntry& entry ) {
        void* context = nullptr;
        korvel_ext_call_fn receive = nullptr;
        if ( entry.Init1( this, &Receive, &context, &receive ) != 0 || context != &entry ||
             receive == nullptr ) {
            throw std::runtime_error( "attach failed" );
        }
        m_entryContext = context;
        m_entryReceive = receive;
    }

    // Sends one command to the entry; the call result and the reply as it parsed.
    int Send( CommandIn const& command, CommandOut& reply ) {
        std::string const bytes = command.SerializeAsString();
        korvel_ext_buffer const in{
            reinterpret_cast<std::uint8_t*>( const_cast<char*>( bytes.data() ) ),
            static_cast<std::uint32_t>( bytes.size() ), nullptr };
        AutoProtobufMsg out;
        int const result = m_entryReceive( m_entryContext, &in, out.GetMsg() );
        reply.Clear();
        if ( out.GetMsg()->data == nullptr || !out.ParseInto( reply ) ) {
            reply.set_message( "<no reply>" );
        }
        return result;
    }

    int Start( std::uint32_t extensionId ) {
        CommandIn command;
        command.mutable_start_extension()->set_extension_id( extensionId );
        CommandOut reply;
        int const result = Send( command, reply );
        return result == 0 ? reply.code() : result;
    }

private:
    std::mutex m_lock;
    void* m_entryContext = nullptr;
    korvel_ext_call_fn m_entryReceive = nullptr;
};

}  // namespace korvel::client_extensions::api::testing

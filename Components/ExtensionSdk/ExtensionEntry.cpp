// ExtensionEntry.cpp - dispatch of the framework's commands and the extension's own commands.

#include "ExtensionSdk/ExtensionEntry.h"

#include <vector>

#include <google/protobuf/any.pb.h>

#include "Protobuf/KorvelClientExtensions.pb.h"
#include "Runtime/Posix/ThreadModel.h"

namespace korvel::client_extensions::api {

ExtensionEntry::ExtensionEntry( void ( *stopCallback )() )
    : m_threadModel( std::make_unique<Posix::ThreadModel>() ),
      m_extensionId( 0 ),
      m_providerCache( std::make_unique<
                       ReadWriteGuarded<std::map<std::string, std::shared_ptr<CachedProvider>>>>(
          *m_threadModel ) ),
      m_localProviders( std::make_unique<
                        ReadWriteGuarded<std::map<std::uint32_t, std::shared_ptr<ProviderEntry>>>>(
          *m_threadModel ) ),
      m_stopCallback( stopCallback ) {}

ExtensionEntry::~ExtensionEntry() {
    m_localProviders.reset();
    m_providerCache.reset();
    m_sender.reset();
    m_threadModel.reset();
}

int ExtensionEntry::Init1( void* frameworkContext,
                           korvel_ext_call_fn frameworkReceive,
                           void** entryContext,
                           korvel_ext_call_fn* entryReceive ) {
    m_sender = std::make_unique<ProtobufSender>( frameworkContext, frameworkReceive );
    *entryContext = this;
    *entryReceive = &ExtensionEntry::OnRecvFn;
    return 0;
}

int ExtensionEntry::OnRecvFn( void* context, korvel_ext_buffer const* in, korvel_ext_buffer* out ) {
    auto& entry = *static_cast<ExtensionEntry*>( context );
    int code = kUnknownError;
    std::string detail;
    try {
        CommandIn command;
        {
            AutoProtobufMsg request( *in );
            // Bytes that do not parse are no command at all.
            if ( !request.ParseInto( command ) ) {
                command.Clear();
            }
        }
        CommandOut reply;
        entry.OnRecv( command, reply );
        ProtobufMsg::CopyFrom( reply, *out );
        if ( command.command_case() == CommandIn::kStopExtension && entry.m_stopCallback ) {
            try {
                entry.m_stopCallback();
            } catch ( ... ) {
            }
        }
        return 0;
    } catch ( Error const& e ) {
        code = e.GetCode();
        detail = e.GetMessageString();
    } catch ( std::exception const& e ) {
        code = kUnknownError;
        detail = e.what();
    } catch ( ... ) {
        return kUnknownError;
    }
    try {
        CommandOut reply;
        reply.set_code( code );
        if ( !detail.empty() ) {
            reply.set_message( detail );
        }
        ProtobufMsg::CopyFrom( reply, *out );
        return 0;
    } catch ( ... ) {
        return code;
    }
}

void ExtensionEntry::OnRecv( CommandIn const& command, CommandOut& reply ) {
    switch ( command.command_case() ) {
    case CommandIn::kCallProvider:
        OnCallProvider( command.call_provider(), *reply.mutable_call_provider() );
        break;
    case CommandIn::kStartExtension:
        OnStartExtension( command.start_extension(), *reply.mutable_start_extension() );
        break;
    case CommandIn::kStopExtension:
        OnStopExtension( command.stop_extension(), *reply.mutable_stop_extension() );
        break;
    case CommandIn::COMMAND_NOT_SET:
    case CommandIn::kRegisterProvider:
    case CommandIn::kGetProvider:
        throw Error( kInvalidArgument );
    default:
        throw Error( kNotImplemented );
    }
    reply.set_code( 0 );
}

void ExtensionEntry::OnStartExtension( StartExtensionIn const& request, StartExtensionOut& ) {
    if ( !m_sender ) {
        throw std::runtime_error( "Unexpected state. StartExtension called before init" );
    }
    if ( request.extension_id() == 0 ) {
        throw Error( kInvalidArgument, "no extension id given" );
    }
    m_extensionId = request.extension_id();
}

void ExtensionEntry::OnStopExtension( StopExtensionIn const&, StopExtensionOut& ) {
    std::vector<std::shared_ptr<ProviderEntry>> providers;
    {
        auto locked = m_localProviders->Read();
        for ( auto const& [id, provider] : *locked ) {
            providers.push_back( provider );
        }
    }
    for ( auto const& provider : providers ) {
        try {
            provider->InitiateStop();
        } catch ( ... ) {
        }
    }
}

void ExtensionEntry::OnCallProvider( CallProviderIn const& request, CallProviderOut& reply ) {
    if ( !request.has_provider_id() ) {
        throw Error( kInvalidArgument, "provider is required" );
    }
    std::shared_ptr<ProviderEntry> provider;
    {
        auto locked = m_localProviders->Read();
        auto const found = locked->find( request.provider_id() );
        if ( found == locked->end() ) {
            throw Error( kUnrecognizedProvider );
        }
        provider = found->second;
    }
    reply.mutable_result()->Clear();
    provider->Call( request.args(), *reply.mutable_result() );
}

void ExtensionEntry::CallCommand( CommandIn const& command, CommandOut& reply ) {
    if ( !m_sender ) {
        throw std::runtime_error( "unexpected state. sender not set" );
    }
    m_sender->Send( command, reply );
    if ( !reply.has_code() ) {
        throw std::runtime_error( "framework did not return a code" );
    }
    if ( reply.code() != 0 ) {
        throw Error( reply.code(), reply.message() );
    }
    if ( static_cast<int>( reply.result_case() ) != static_cast<int>( command.command_case() ) ) {
        throw std::runtime_error( "framework did not populate result" );
    }
}

void ExtensionEntry::RegisterProvider( Owned<ProviderEntry*, DisposeByDeleting> provider ) {
    if ( m_extensionId == 0 ) {
        throw std::runtime_error( "Illegal attempt to register provider '" + provider->GetName() +
                                  "'' before extension started" );
    }
    CommandIn command;
    command.mutable_register_provider()->set_extension_id( m_extensionId );
    command.mutable_register_provider()->set_name( provider->GetName() );
    CommandOut reply;
    CallCommand( command, reply );
    if ( !reply.register_provider().has_provider_id() ) {
        throw std::runtime_error( "framework did not return a provider id" );
    }
    std::uint32_t const id = reply.register_provider().provider_id();
    std::shared_ptr<ProviderEntry> shared( provider.Release() );
    {
        auto locked = m_localProviders->Write();
        ( *locked )[id] = shared;
    }
    shared->Start( id );
}

ProviderCaller& ExtensionEntry::GetProvider( std::string const& domain, std::string const& name ) {
    if ( m_extensionId == 0 ) {
        throw std::runtime_error( "Illegal attempt to get provider before extension started" );
    }
    std::string const key = domain + "." + name;
    {
        auto locked = m_providerCache->Read();
        auto const found = locked->find( key );
        if ( found != locked->end() ) {
            return *found->second;
        }
    }
    CommandIn command;
    command.mutable_get_provider()->set_domain( domain );
    command.mutable_get_provider()->set_name( name );
    CommandOut reply;
    CallCommand( command, reply );
    if ( !reply.get_provider().has_provider_id() ) {
        throw std::runtime_error( "framework did not return a provider id" );
    }
    auto cached = std::make_shared<CachedProvider>( reply.get_provider().provider_id(), *this );
    auto locked = m_providerCache->Write();
    // Another caller may have stored the key meanwhile: theirs stays.
    return *locked->emplace( key, cached ).first->second;
}

ProviderEntry& ExtensionEntry::GetLocalProvider( std::string const& name ) const {
    auto locked = m_localProviders->Read();
    for ( auto const& [id, provider] : *locked ) {
        if ( provider->GetName() == name ) {
            return *provider;
        }
    }
    throw Error( kUnrecognizedProvider, name );
}

void ExtensionEntry::CachedProvider::Call( google::protobuf::Message const& request,
                                           google::protobuf::Message& response ) {
    CommandIn command;
    command.mutable_call_provider()->set_provider_id( m_providerId );
    command.mutable_call_provider()->mutable_args()->PackFrom( request );
    CommandOut reply;
    m_entry.CallCommand( command, reply );
    // A result of another type leaves the response as it was.
    (void)reply.call_provider().result().UnpackTo( &response );
}

}  // namespace korvel::client_extensions::api

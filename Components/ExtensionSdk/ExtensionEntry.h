// ExtensionEntry.h - an extension's side of the api protocol with the framework: its receive
// function, its own providers and cached callers of other providers.

#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "ExtensionSdk/ExtensionBuffer.h"
#include "Foundation/Owned.h"
#include "Runtime/MutexGuarded.h"

namespace google::protobuf {
class Any;
}  // namespace google::protobuf

namespace Posix {
class ThreadModel;
}  // namespace Posix

namespace korvel::client_extensions::api {

class CommandIn;
class CommandOut;
class CallProviderIn;
class CallProviderOut;
class StartExtensionIn;
class StartExtensionOut;
class StopExtensionIn;
class StopExtensionOut;

// Reaches one provider somewhere else.
class ProviderCaller {
public:
    virtual ~ProviderCaller() = default;
    virtual std::uint32_t GetProviderId() const = 0;
    virtual void Call( google::protobuf::Message const& request,
                       google::protobuf::Message& response ) = 0;
};

// One provider of this extension. Calls may run concurrently, with each other and with itself.
class ProviderEntry {
public:
    virtual ~ProviderEntry() = default;
    virtual std::string const& GetName() = 0;
    virtual void Call( google::protobuf::Any const& args, google::protobuf::Any& result ) = 0;

    virtual void InitiateStop() {}

    virtual void Start( std::uint32_t /*providerId*/ ) {}
};

class ExtensionEntry {
public:
    class CachedProvider : public ProviderCaller {
    public:
        CachedProvider( std::uint32_t providerId, ExtensionEntry& entry )
            : m_providerId( providerId ), m_entry( entry ) {}

        std::uint32_t GetProviderId() const override { return m_providerId; }

        void Call( google::protobuf::Message const& request,
                   google::protobuf::Message& response ) override;

    private:
        std::uint32_t m_providerId;
        ExtensionEntry& m_entry;
    };

    explicit ExtensionEntry( void ( *stopCallback )() );
    virtual ~ExtensionEntry();
    ExtensionEntry( ExtensionEntry const& ) = delete;
    ExtensionEntry& operator=( ExtensionEntry const& ) = delete;

    // Registers one of this extension's providers under the id the framework assigns.
    virtual void RegisterProvider( Owned<ProviderEntry*, DisposeByDeleting> provider );
    // A provider of another extension or of the framework; the reference lives as the entry.
    virtual ProviderCaller& GetProvider( std::string const& domain, std::string const& name );
    virtual std::string const& GetDomain() const = 0;
    virtual void OnStartExtension( StartExtensionIn const& request, StartExtensionOut& reply );
    virtual void OnStopExtension( StopExtensionIn const& request, StopExtensionOut& reply );

    // The shape of the library's entry point, which forwards its arguments here.
    int Init1( void* frameworkContext,
               korvel_ext_call_fn frameworkReceive,
               void** entryContext,
               korvel_ext_call_fn* entryReceive );

    // The entry's receive function; the context is the entry. No exception leaves it.
    static int OnRecvFn( void* context, korvel_ext_buffer const* in, korvel_ext_buffer* out );

    void OnRecv( CommandIn const& command, CommandOut& reply );
    void OnCallProvider( CallProviderIn const& request, CallProviderOut& reply );
    // Sends one command to the framework and checks that the reply answers it.
    void CallCommand( CommandIn const& command, CommandOut& reply );
    ProviderEntry& GetLocalProvider( std::string const& name ) const;

    std::uint32_t GetExtensionId() const { return m_extensionId; }

private:
    std::unique_ptr<Posix::ThreadModel> m_threadModel;
    std::uint32_t m_extensionId;
    std::unique_ptr<ProtobufSender> m_sender;
    // Keyed by domain + "." + name; only ever added to.
    std::unique_ptr<ReadWriteGuarded<std::map<std::string, std::shared_ptr<CachedProvider>>>>
        m_providerCache;
    std::unique_ptr<ReadWriteGuarded<std::map<std::uint32_t, std::shared_ptr<ProviderEntry>>>>
        m_localProviders;
    void ( *m_stopCallback )();
};

}  // namespace korvel::client_extensions::api

// CoreServices.h - an extension's use of the framework's core services: the logger, the event
// publisher and the base of a mailbox command.

#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ExtensionSdk/ExtensionEntry.h"
#include "Protobuf/KorvelClientExtensions_Core.pb.h"

class ReadWriteLock;

namespace Posix {
class ThreadModel;
}  // namespace Posix

namespace korvel::client_extensions::core {

class LoggerInterface {
public:
    virtual bool IsWorthIt( LoggingLevel level ) = 0;
    virtual void Emit( LoggingLevel level, std::string const& message ) = 0;
    virtual void SetTimestampMs( LoggingEmitIn& record ) = 0;
    virtual void SetThreadId( LoggingEmitIn& record ) = 0;
    virtual void SetThreadName( LoggingEmitIn& record ) = 0;

protected:
    ~LoggerInterface() = default;
};

// Sends records to the logging service and keeps the level it reports, so that records it would
// discard are not sent; the level goes stale 30 seconds after the last report.
class Logger : public LoggerInterface {
public:
    // now gives whole seconds since the epoch; the system clock when null.
    Logger( api::ProviderCaller& loggingProvider,
            unsigned int extensionId,
            std::string const& name,
            std::int64_t ( *now )() = nullptr );
    bool IsWorthIt( LoggingLevel level ) override;
    // Never throws because of the service.
    void Emit( LoggingLevel level, std::string const& message ) override;

    void SetTimestampMs( LoggingEmitIn& ) override {}

    void SetThreadId( LoggingEmitIn& ) override {}

    void SetThreadName( LoggingEmitIn& ) override {}

    virtual ~Logger();
    Logger( Logger const& ) = delete;
    Logger& operator=( Logger const& ) = delete;

    LoggingLevel GetLatestLevel() const;

private:
    std::unique_ptr<Posix::ThreadModel> m_threadModel;
    std::uint32_t m_extensionId;
    std::string m_name;
    api::ProviderCaller& m_provider;
    std::int64_t ( *m_now )();
    LoggingLevel m_level;
    std::int64_t m_levelTime;
    std::int64_t m_refreshInterval;
    std::unique_ptr<ReadWriteLock, void ( * )( ReadWriteLock* )> m_lock;
};

class EventPublisher {
public:
    explicit EventPublisher( api::ProviderCaller& eventsProvider ) : m_provider( eventsProvider ) {}

    virtual ~EventPublisher() = default;

    void Publish( unsigned int extensionId,
                  unsigned int eventType,
                  google::protobuf::Message const& data );

private:
    api::ProviderCaller& m_provider;
};

// The base of an extension's mailbox command: registers the command once the provider has its
// id, receives the messages sent to it and answers them.
class MailboxCommandProvider : public api::ProviderEntry {
public:
    explicit MailboxCommandProvider( api::ExtensionEntry& entry ) : m_entry( entry ) {}

    void Call( google::protobuf::Any const& args, google::protobuf::Any& result ) override;
    void Start( std::uint32_t providerId ) override;
    virtual std::string const& GetCommandName() = 0;
    virtual void OnMailboxMessage( MailboxMessageIn const& message, MailboxMessageOut& reply ) = 0;

    void SendMailboxResponse( std::string const& messageId, std::string const& payload );
    void SendErrorResponse( std::string const& messageId, std::string const& error );

private:
    api::ExtensionEntry& m_entry;
};

}  // namespace korvel::client_extensions::core

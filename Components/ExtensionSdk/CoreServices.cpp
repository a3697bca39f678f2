// CoreServices.cpp - the logger's level cache and the event and mailbox commands.

#include "ExtensionSdk/CoreServices.h"

#include <chrono>

#include <google/protobuf/any.pb.h>

#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/ReadWriteLock.h"

namespace korvel::client_extensions::core {

namespace {

std::int64_t SystemSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch() )
        .count();
}

void DeleteLock( ReadWriteLock* lock ) {
    delete lock;
}

}  // namespace

Logger::Logger( api::ProviderCaller& loggingProvider,
                unsigned int extensionId,
                std::string const& name,
                std::int64_t ( *now )() )
    : m_threadModel( std::make_unique<Posix::ThreadModel>() ),
      m_extensionId( extensionId ),
      m_name( name ),
      m_provider( loggingProvider ),
      m_now( now != nullptr ? now : &SystemSeconds ),
      m_level( Trace ),
      m_levelTime( 0 ),
      m_refreshInterval( 30 ),
      m_lock( m_threadModel->NewReadWriteLock().Release(), &DeleteLock ) {
    WriteLock const locked = LockForWriting( *m_lock );
    m_levelTime = 0;
    m_refreshInterval = 30;
    m_level = Trace;
}

Logger::~Logger() {
    m_lock.reset();
    m_threadModel.reset();
}

bool Logger::IsWorthIt( LoggingLevel level ) {
    ReadLock const locked = LockForReading( *m_lock );
    if ( level <= Warning || level <= m_level ) {
        return true;
    }
    std::int64_t const now = m_now();
    if ( now < m_levelTime ) {
        return true;  // the clock went back
    }
    // A stale level is refreshed by the reply to this record.
    return now > m_levelTime + m_refreshInterval;
}

void Logger::Emit( LoggingLevel level, std::string const& message ) {
    LoggingCommandIn command;
    LoggingEmitIn& record = *command.mutable_emit();
    record.set_level( level );
    record.set_extension_id( m_extensionId );
    record.set_message( message );
    if ( !m_name.empty() ) {
        record.set_name( m_name );
    }
    SetTimestampMs( record );
    SetThreadId( record );
    SetThreadName( record );
    try {
        LoggingCommandOut reply;
        m_provider.Call( command, reply );
        LoggingLevel const reported = reply.emit().level();
        std::int64_t const now = m_now();
        WriteLock const locked = LockForWriting( *m_lock );
        m_levelTime = now;
        m_level = reported;
    } catch ( ... ) {
        // Logging must not fail the extension; the cached level stays.
    }
}

LoggingLevel Logger::GetLatestLevel() const {
    ReadLock const locked = LockForReading( *m_lock );
    return m_level;
}

void EventPublisher::Publish( unsigned int extensionId,
                              unsigned int eventType,
                              google::protobuf::Message const& data ) {
    EventsCommandIn command;
    command.mutable_publish()->set_extension_id( extensionId );
    command.mutable_publish()->set_event_type( eventType );
    command.mutable_publish()->mutable_data()->PackFrom( data );
    EventsCommandOut reply;
    m_provider.Call( command, reply );
}

void MailboxCommandProvider::Start( std::uint32_t providerId ) {
    MailboxCommandIn command;
    MailboxRegisterIn& registration = *command.mutable_register_();
    registration.set_domain( m_entry.GetDomain() );
    registration.set_command_name( GetCommandName() );
    registration.mutable_callback()->set_provider_id( providerId );
    MailboxCommandOut reply;
    m_entry.GetProvider( "core", "mailbox" ).Call( command, reply );
}

void MailboxCommandProvider::Call( google::protobuf::Any const& args,
                                   google::protobuf::Any& result ) {
    MailboxMessageIn message;
    if ( !args.UnpackTo( &message ) ) {
        message.Clear();
    }
    if ( !message.has_message_id() ) {
        throw api::Error( api::kInvalidArgument, "message id is required" );
    }
    if ( !message.has_command_version() ) {
        throw api::Error( api::kInvalidArgument, "command version is required" );
    }
    MailboxMessageOut reply;
    OnMailboxMessage( message, reply );
    result.PackFrom( reply );
}

void MailboxCommandProvider::SendMailboxResponse( std::string const& messageId,
                                                  std::string const& payload ) {
    MailboxCommandIn command;
    command.mutable_respond()->set_message_id( messageId );
    command.mutable_respond()->set_payload( payload );
    MailboxCommandOut reply;
    m_entry.GetProvider( "core", "mailbox" ).Call( command, reply );
}

void MailboxCommandProvider::SendErrorResponse( std::string const& messageId,
                                                std::string const& error ) {
    static std::string const prefix = "ERROR: ";
    SendMailboxResponse( messageId, prefix + error );
}

}  // namespace korvel::client_extensions::core

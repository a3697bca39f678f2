// SQLStringHashes.cpp - the recording handlers and error flags of the answer string store.

#include "Server/Strings/SQLStringHashes.h"

#include "Server/Strings/HashNotFound.h"

SQLStringHashes::SQLStringHashes( Clock&,
                                  ThreadModel& threadModel,
                                  Network&,
                                  DatabaseConnectionPool&,
                                  std::string const&,
                                  StopInterface&,
                                  ServerDiagnostics&,
                                  ConnectionFactory&,
                                  bool )
    : SQLStringHashes( threadModel ) {}

SQLStringHashes::SQLStringHashes( ThreadModel& threadModel )
    : m_errorFlagsMutex( threadModel.NewMutex( false ) ),
      m_stringHashes( threadModel ),
      m_stringRetries( threadModel ) {}

SQLStringHashes::~SQLStringHashes() = default;

void SQLStringHashes::StringHashHandler( StringHashMessage const& message,
                                         MessageEndpoint&,
                                         StopInterface* ) {
    m_stringHashes.Add( message );
}

void SQLStringHashes::StringRetryHandler( StringRetryMessageSigned const& message ) {
    m_stringRetries.Add( message );
}

bool SQLStringHashes::GetErrorFlagByWhatHow( EventID event, std::uint32_t ) {
    MutexLock const lock = LockMutex( *m_errorFlagsMutex );
    auto const found = m_errorFlags.find( event );
    if ( found == m_errorFlags.end() ) {
        throw HashNotFound();
    }
    return found->second;
}

void SQLStringHashes::SetErrorFlagForTesting( EventID event, bool isError ) {
    MutexLock const lock = LockMutex( *m_errorFlagsMutex );
    m_errorFlags[event] = isError;
}

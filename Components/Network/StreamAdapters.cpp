// StreamAdapters.cpp - detachable, functor and hang-up streams.

#include "Network/StreamAdapters.h"

#include "Runtime/ThreadModel.h"

SafeDetachableStream::SafeDetachableStream( StreamPump::Stream& inner,
                                            ThreadModel const& threadModel )
    : m_inner( &inner ), m_mutex( threadModel.NewMutex( true ) ) {}

SafeDetachableStream::~SafeDetachableStream() = default;

int SafeDetachableStream::Receive( Range<std::uint8_t const*> data,
                                   MessageEndpoint& endpoint,
                                   StopInterface* stop ) {
    MutexLock const lock = LockMutex( *m_mutex );
    if ( m_inner == nullptr ) {
        return 1;
    }
    return m_inner->Receive( data, endpoint, stop );
}

void SafeDetachableStream::Detach() {
    MutexLock const lock = LockMutex( *m_mutex );
    m_inner = nullptr;
}

UnsafeDetachableStream::UnsafeDetachableStream( StreamPump::Stream& inner ) : m_inner( &inner ) {}

UnsafeDetachableStream::~UnsafeDetachableStream() = default;

int UnsafeDetachableStream::Receive( Range<std::uint8_t const*> data,
                                     MessageEndpoint& endpoint,
                                     StopInterface* stop ) {
    if ( m_detached.load() == 1 ) {
        return 1;
    }
    return m_inner->Receive( data, endpoint, stop );
}

void UnsafeDetachableStream::Detach() {
    m_detached.exchange( 1 );
}

FunctorStream::FunctorStream( Function function, ThreadModel& threadModel )
    : m_function( std::move( function ) ), m_mutex( threadModel.NewMutex( true ) ) {}

FunctorStream::~FunctorStream() = default;

int FunctorStream::Receive( Range<std::uint8_t const*> data,
                            MessageEndpoint& endpoint,
                            StopInterface* stop ) {
    MutexLock const lock = LockMutex( *m_mutex );
    if ( !m_function ) {
        return 1;
    }
    return m_function( data, endpoint, stop ) ? 1 : 0;
}

void FunctorStream::Detach() {
    MutexLock const lock = LockMutex( *m_mutex );
    // Destroyed under the lock, so that nothing it captured is entered afterwards.
    Function departing = std::move( m_function );
    m_function = nullptr;
}

std::shared_ptr<StreamPump::Stream> HangupStream::GetStream() {
    return std::make_shared<HangupStreamer>();
}

AutoSafeDetachableStream::AutoSafeDetachableStream( StreamPump::Stream& inner,
                                                    ThreadModel const& threadModel )
    : m_stream( std::make_shared<SafeDetachableStream>( inner, threadModel ) ) {}

AutoSafeDetachableStream::~AutoSafeDetachableStream() {
    m_stream->Detach();
}

AutoUnsafeDetachableStream::AutoUnsafeDetachableStream( StreamPump::Stream& inner )
    : m_stream( std::make_shared<UnsafeDetachableStream>( inner ) ) {}

AutoUnsafeDetachableStream::~AutoUnsafeDetachableStream() {
    m_stream->Detach();
}

AutoDetachFunctorStream::AutoDetachFunctorStream( FunctorStream::Function function,
                                                  ThreadModel& threadModel )
    : m_stream( std::make_shared<FunctorStream>( std::move( function ), threadModel ) ) {}

AutoDetachFunctorStream::~AutoDetachFunctorStream() {
    m_stream->Detach();
}

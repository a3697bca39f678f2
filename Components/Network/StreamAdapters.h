// StreamAdapters.h - streams a pump may keep after their owner is gone, a stream made of a
// callable and a stream that hangs up at once.

#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "Foundation/Owned.h"
#include "Foundation/Range.h"
#include "Network/StreamPump.h"
#include "Runtime/Mutex.h"

class MessageEndpoint;
class StopInterface;
class ThreadModel;

// A stream whose owner can cut it off: once detached, every Receive asks to end the
// connection without reaching the inner stream.
class DetachableStream : public StreamPump::Stream {
public:
    virtual void Detach() = 0;
};

// Locks around each call, so that Detach returns only after a call in progress has ended and
// the inner stream is never entered afterwards. The inner stream may detach from inside its
// own Receive.
class SafeDetachableStream : public DetachableStream {
public:
    SafeDetachableStream( StreamPump::Stream& inner, ThreadModel const& threadModel );
    ~SafeDetachableStream() override;

    int Receive( Range<std::uint8_t const*> data,
                 MessageEndpoint& endpoint,
                 StopInterface* stop ) override;
    void Detach() override;

private:
    StreamPump::Stream* m_inner;
    Owned<Mutex*, DisposeByDeleting> m_mutex;
};

// Only stops new calls: a call that has already passed the flag may still run in the inner
// stream after Detach returns. For inner streams that outlive the adapter's owner.
class UnsafeDetachableStream : public DetachableStream {
public:
    explicit UnsafeDetachableStream( StreamPump::Stream& inner );
    ~UnsafeDetachableStream() override;

    int Receive( Range<std::uint8_t const*> data,
                 MessageEndpoint& endpoint,
                 StopInterface* stop ) override;
    void Detach() override;

private:
    StreamPump::Stream* m_inner;
    std::atomic<std::uint32_t> m_detached{ 0 };
};

// A callable as a stream; true from the callable (or no callable) ends the connection.
class FunctorStream : public StreamPump::Stream {
public:
    using Function =
        std::function<bool( Range<unsigned char const*>, MessageEndpoint&, StopInterface* )>;

    FunctorStream( Function function, ThreadModel& threadModel );
    ~FunctorStream() override;

    int Receive( Range<std::uint8_t const*> data,
                 MessageEndpoint& endpoint,
                 StopInterface* stop ) override;
    // Destroys the callable, after any call in progress on another thread.
    void Detach();

private:
    Function m_function;
    Owned<Mutex*, DisposeByDeleting> m_mutex;
};

// Ends every connection at its first delivery.
class HangupStreamer : public StreamPump::Stream {
public:
    int Receive( Range<std::uint8_t const*>, MessageEndpoint&, StopInterface* ) override {
        return 1;
    }
};

namespace HangupStream {
std::shared_ptr<StreamPump::Stream> GetStream();
}  // namespace HangupStream

// Owners that detach the stream they handed out when they go.
class AutoSafeDetachableStream {
public:
    AutoSafeDetachableStream( StreamPump::Stream& inner, ThreadModel const& threadModel );
    ~AutoSafeDetachableStream();
    AutoSafeDetachableStream( AutoSafeDetachableStream const& ) = delete;
    AutoSafeDetachableStream& operator=( AutoSafeDetachableStream const& ) = delete;

    std::shared_ptr<SafeDetachableStream> const& GetStream() const { return m_stream; }

private:
    std::shared_ptr<SafeDetachableStream> m_stream;
};

class AutoUnsafeDetachableStream {
public:
    explicit AutoUnsafeDetachableStream( StreamPump::Stream& inner );
    ~AutoUnsafeDetachableStream();
    AutoUnsafeDetachableStream( AutoUnsafeDetachableStream const& ) = delete;
    AutoUnsafeDetachableStream& operator=( AutoUnsafeDetachableStream const& ) = delete;

    std::shared_ptr<UnsafeDetachableStream> const& GetStream() const { return m_stream; }

private:
    std::shared_ptr<UnsafeDetachableStream> m_stream;
};

class AutoDetachFunctorStream {
public:
    AutoDetachFunctorStream( FunctorStream::Function function, ThreadModel& threadModel );
    ~AutoDetachFunctorStream();
    AutoDetachFunctorStream( AutoDetachFunctorStream const& ) = delete;
    AutoDetachFunctorStream& operator=( AutoDetachFunctorStream const& ) = delete;

    std::shared_ptr<FunctorStream> const& GetStream() const { return m_stream; }

private:
    std::shared_ptr<FunctorStream> m_stream;
};

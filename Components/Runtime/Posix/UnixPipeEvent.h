// UnixPipeEvent.h - a set/reset event that can be polled together with other descriptors.

#pragma once

#include <atomic>
#include <cstdint>

#include "Foundation/Owned.h"
#include "Runtime/Posix/Pipe.h"

// A flag and a non-blocking self-pipe: setting the flag writes one byte, so the read end turns
// readable and can sit in anyone's poll set. Set is safe from signal handlers (one atomic
// exchange and one write); Set, Reset and IsSet are safe from any thread.
class UnixPipeEvent {
public:
    UnixPipeEvent();

    void Set() noexcept;

    // Reads one byte: true if one was there, false at end of file or when none is there.
    bool ReadOne();

    // Clears the flag if a byte was read.
    void Reset();

    bool IsSet() const { return m_flag.load() != 0; }

    int ReadFd() const { return m_pipe->ReadFd(); }

private:
    std::atomic<std::uint32_t> m_flag{ 0 };
    Owned<Posix::Pipe*, DisposeByDeleting> m_pipe;
};

// Thread.h - a running thread made by the thread model.

#pragma once

// A thread started through a ThreadModel. Destroying it waits for the thread's function to
// return, so the object must not be destroyed on the thread itself.
class Thread {
public:
    virtual ~Thread() = default;

    virtual bool IsCurrentThread() const = 0;

    // Sends the signal to this thread only; used to interrupt a blocking call.
    virtual void SendSignal( int signal ) = 0;
};

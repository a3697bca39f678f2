// RuntimeForward.h - forward declarations of the runtime's types that others take by reference.

#pragma once

class AbsoluteTime;
class TimeDifference;
class MonotonicTime;
class LinuxMonotonicClock;
class Clock;
class CStandardClock;
class AdjustableClock;
class Timer;

// Threads, locks and stop interfaces.
class ThreadModel;
class Thread;
class ThreadCounter;
class Mutex;
class ReadWriteLock;
class ConditionVariable;
class CrossThreadShare;
template <typename T>
class MutexGuarded;
template <typename T>
class ReadWriteGuarded;
class StopInterface;
class StopEvent;
class UnixStopEvent;
class UnixPipeEvent;
class TimedStopper;
class UnixServiceSignals;

namespace Posix {
class ThreadModel;
class Thread;
class Mutex;
class ReadWriteLock;
class ConditionVariable;
class LogMutex;
class FileDescriptor;
class Pipe;
}  // namespace Posix

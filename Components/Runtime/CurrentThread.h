// CurrentThread.h - processor count and the kernel id of the calling thread.

#pragma once

// The configured processors (not only the online ones); at least 1.
unsigned int GetProcessorCount();

// The kernel's id of the calling thread (gettid), the id that thread logs, the thread counter
// and the name registry use.
unsigned int KorvelGetCurrentThreadId();

// ThreadAffinity.h - thread classes for processor affinity.

#pragma once

// The classes of threads to which the server's settings assign processor ranges
// ("NormalThreadRangeBegin"/"NormalThreadRangeEnd" and so on).
enum KorvelThreadType {
    NormalThread = 0,
    DetachedThread = 1,
    LogThread = 2,
    IOCPThread = 3,
    ScriptThread = 4,
};

// Records a processor range, as fractions between 0 and 1 of the processors, for a thread class.
// This platform binds no threads, so nothing is recorded.
void SetKorvelThreadAffinitySettings( unsigned int processorCount,
                                      KorvelThreadType type,
                                      double rangeBegin,
                                      double rangeEnd );

// Binds the calling thread to its class's range; does nothing on this platform.
void SetKorvelThreadAffinity( KorvelThreadType type );

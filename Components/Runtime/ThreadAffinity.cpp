// ThreadAffinity.cpp - thread classes for processor affinity; this platform binds nothing.

#include "Runtime/ThreadAffinity.h"

void SetKorvelThreadAffinitySettings( unsigned int, KorvelThreadType, double, double ) {}

void SetKorvelThreadAffinity( KorvelThreadType ) {}

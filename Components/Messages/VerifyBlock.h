// VerifyBlock.h - the check of a signed block against the process's caching signature verifier.

#pragma once

#include "Cryptosystem/CachingSignatureVerifier.h"
#include "Messages/LabeledBlock.h"
#include "Runtime/MutexGuarded.h"

// True when the block's token verifies. The verifier's lock is held only to look the digest up
// and to remember it, never while a signature is checked, so connections check in parallel. A
// failure is logged at level 0 and gives false; a null verifier gives false without a log line.
bool VerifyBlockWithLogging( AuthenticatedBlock const& block,
                             MutexGuarded<CachingSignatureVerifier>* verifier );

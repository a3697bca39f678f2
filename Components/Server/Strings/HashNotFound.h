// HashNotFound.h - the string caches' exception for an answer hash they do not hold.

#pragma once

#include "Foundation/Exceptions.h"

// Raised for a (what hash, how hash) pair whose text is not known, or for any read while the
// cache is closed. Carries no message.
class HashNotFound : public BasicException {};

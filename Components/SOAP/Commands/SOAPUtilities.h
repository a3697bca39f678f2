// SOAPUtilities.h - conversions shared by the API command handlers, the caches and the server:
// database date-times and the age buckets of answer times.

#pragma once

#include <vector>

#include "Runtime/AbsoluteTime.h"
#include "SQLAccess/SADateTime.h"

// The instant cut to whole seconds of Unix time (towards zero) as a UTC calendar time; throws SAException for
// a time the C library cannot break down.
SADateTime MakeSADateTime( AbsoluteTime const& time );

// The bucket of an age in seconds. With no buckets: 600, 3600, 86400 or 604800, whichever is the
// first not below the age, else 604801. With the single bucket 4294967295: the age itself.
// Otherwise the first bucket, in the given order, not below the age, else the last plus one.
unsigned NormalizeAge( unsigned age, std::vector<unsigned> const& buckets );

// now - answer_time in whole seconds, truncated; an answer time after now, or not a number, is
// of age 0, and ages beyond 32 bits are the largest.
unsigned AnswerAge( AbsoluteTime answer_time, AbsoluteTime now );

// now minus the bucket of the answer's age, the age in whole seconds (truncated; an answer
// time after now, or not a number, is of age 0).
AbsoluteTime NormalizeAnswerTime( AbsoluteTime answer_time,
                                  AbsoluteTime now,
                                  std::vector<unsigned> const& buckets );

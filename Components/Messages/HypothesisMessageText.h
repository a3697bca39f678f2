// HypothesisMessageText.h - the log form of a hypothesis message.

#pragma once

#include "Messages/Evidence.h"

class LogStream;

// The identifier, " (", the descendants count, ", ", the hop budget, ")" and four blanks, then
// the evidence.
LogStream& operator<<( LogStream& stream, Message<Prevalence> const& message );
LogStream& operator<<( LogStream& stream, Message<Implication> const& message );

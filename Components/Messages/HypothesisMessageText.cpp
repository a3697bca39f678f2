// HypothesisMessageText.cpp - the log form of a hypothesis message.

#include "Messages/HypothesisMessageText.h"

#include "Foundation/LogStream.h"

LogStream& operator<<( LogStream& stream, Message<Implication> const& message ) {
    return stream << message.identifier << " (" << message.descendants << ", " << message.hopBudget
                  << ")    " << message.evidence;
}

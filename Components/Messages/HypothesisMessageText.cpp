// HypothesisMessageText.cpp - the log form of a hypothesis message.

#include "Messages/HypothesisMessageText.h"

#include "Foundation/LogStream.h"

namespace {

template <typename T>
LogStream& WriteMessage( LogStream& stream, Message<T> const& message ) {
    return stream << message.identifier << " (" << message.descendants << ", " << message.hopBudget
                  << ")    " << message.evidence;
}

}  // namespace

LogStream& operator<<( LogStream& stream, Message<Prevalence> const& message ) {
    return WriteMessage( stream, message );
}

LogStream& operator<<( LogStream& stream, Message<Implication> const& message ) {
    return WriteMessage( stream, message );
}

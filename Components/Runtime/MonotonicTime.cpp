// MonotonicTime.cpp - whole-second and text forms of monotonic instants.

#include "Runtime/MonotonicTime.h"

#include <ostream>

#include "Foundation/LogStream.h"
#include "Foundation/NumericConversion.h"

unsigned int MonotonicTime::ToSeconds() const {
    return Nearby<unsigned int>( m_seconds );
}

std::ostream& operator<<( std::ostream& stream, MonotonicTime const& time ) {
    return stream << time.Seconds();
}

LogStream& operator<<( LogStream& stream, MonotonicTime const& time ) {
    return stream << time.Seconds();
}

// SSPI.cpp - token buffers of integrated logons.

#include "Download/SSPI.h"

#include <algorithm>

#include "Foundation/Assertions.h"

namespace SSPI {

Buffer::Buffer( unsigned int size )
    : m_size( size ), m_capacity( size ), m_data( new unsigned char[size] ) {}

Buffer::Buffer( unsigned char const* bytes, unsigned int size ) : Buffer( size ) {
    std::copy( bytes, bytes + size, m_data.get() );
}

unsigned char* Buffer::Get() {
    if ( m_size == 0 ) {
        throw SSPIBufferEmpty();
    }
    // A size raised past the allocation would hand out bytes that are not the buffer's.
    KORVEL_ASSERT( m_size <= m_capacity );
    return m_data.get();
}

}  // namespace SSPI

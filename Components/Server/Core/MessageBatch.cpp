// MessageBatch.cpp - taking a question message into the batch and moving the contiguous id.

#include "Server/Core/MessageBatch.h"

void MessageBatch::AddQuestionMessage( QueryMessage const& message ) {
    std::uint32_t const id = message.QuestionID();
    if ( id > m_contiguousID && m_seenBeyond.count( id ) == 0 ) {
        m_batch.push_back( message );
    }
    if ( m_contiguousID != 0 && !m_batch.empty() ) {
        // In 64 bits: after the largest id, id 0 is not the next one.
        if ( std::uint64_t( id ) == std::uint64_t( m_contiguousID ) + 1 ) {
            m_contiguousID = id;
        } else if ( id > m_contiguousID ) {
            m_seenBeyond.insert( id );
        }
        return;
    }
    m_contiguousID = id;
    m_seenBeyond.erase( m_seenBeyond.begin(), m_seenBeyond.upper_bound( id ) );
}

// DownloadDepthInfo.cpp - depth steps and part iteration of download hash trees.

#include "Download/DownloadDepthInfo.h"

#include <limits>

#include "Foundation/Assertions.h"

namespace {

std::uint64_t const kLargest = std::numeric_limits<std::uint64_t>::max();

}  // namespace

DownloadDepthInfo& DownloadDepthInfo::operator++() {
    ++m_depth;
    m_minimum = m_maximum;
    m_maximum = m_maximum > kLargest / kFanOut ? kLargest : m_maximum * kFanOut;
    return *this;
}

DownloadDepthInfo& DownloadDepthInfo::operator--() {
    KORVEL_ASSERT( m_depth > 0 );
    --m_depth;
    m_maximum = m_minimum;
    m_minimum = m_depth == 0 ? 0 : m_minimum / kFanOut;
    return *this;
}

DownloadDepthInfo BestDownloadDepthForSize( std::uint64_t size ) {
    DownloadDepthInfo depth;
    while ( depth.MaximumSize() < size ) {
        ++depth;
    }
    return depth;
}

std::uint64_t BestNumberOfParts( Interval<std::uint64_t> range, DownloadDepthInfo const& depth ) {
    KORVEL_ASSERT( depth.Depth() > 0 );
    std::uint64_t const size = range.size();
    std::uint64_t const minimum = depth.MinimumSize();
    return size / minimum + ( size % minimum != 0 ? 1 : 0 );
}

DownloadPartIterator DownloadPartIterator::Begin( Interval<std::uint64_t> range,
                                                  std::uint64_t parts ) {
    DownloadPartIterator it;
    it.m_partsLeft = parts;
    it.m_bytesLeft = range.size();
    std::uint64_t const length = parts == 0 ? 0 : it.m_bytesLeft / parts;
    it.m_part = { range.start, range.start + length };
    return it;
}

DownloadPartIterator DownloadPartIterator::End( Interval<std::uint64_t> range, std::uint64_t ) {
    DownloadPartIterator it;
    it.m_part = { range.end, range.end };
    return it;
}

DownloadPartIterator& DownloadPartIterator::operator++() {
    m_bytesLeft -= m_part.size();
    --m_partsLeft;
    std::uint64_t const length = m_partsLeft == 0 ? 0 : m_bytesLeft / m_partsLeft;
    m_part = { m_part.end, m_part.end + length };
    return *this;
}

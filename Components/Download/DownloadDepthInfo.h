// DownloadDepthInfo.h - the depths of a download hash tree and the split of a section into parts.

#pragma once

#include <cstdint>

#include "Runtime/Interval.h"

// One depth of a hash tree with the section sizes it covers: depth 0 covers up to 65,024 bytes,
// and each step up multiplies by 1,000, saturating at the largest 64-bit size (so depth 5 covers
// every size). MinimumSize() is the maximum of the depth below.
class DownloadDepthInfo {
public:
    static constexpr std::uint64_t kDataChunkSize = 65024;
    static constexpr std::uint64_t kFanOut = 1000;
    static constexpr unsigned kMaximumDepth = 5;

    DownloadDepthInfo() = default;

    DownloadDepthInfo& operator++();
    DownloadDepthInfo& operator--();

    unsigned Depth() const { return m_depth; }

    std::uint64_t MinimumSize() const { return m_minimum; }

    std::uint64_t MaximumSize() const { return m_maximum; }

    friend bool operator==( DownloadDepthInfo const&, DownloadDepthInfo const& ) = default;

private:
    unsigned m_depth = 0;
    std::uint64_t m_minimum = 0;
    std::uint64_t m_maximum = kDataChunkSize;
};

// The smallest depth whose maximum is at least size.
DownloadDepthInfo BestDownloadDepthForSize( std::uint64_t size );

// The number of children of a section at depth (1 and above): its size over the depth's minimum,
// rounded up.
std::uint64_t BestNumberOfParts( Interval<std::uint64_t> range, DownloadDepthInfo const& depth );

// Walks a range split into n parts: n - r parts of q bytes, then r of q + 1, for q·n + r bytes.
// Equal when the current parts begin at the same offset.
class DownloadPartIterator {
public:
    static DownloadPartIterator Begin( Interval<std::uint64_t> range, std::uint64_t parts );
    static DownloadPartIterator End( Interval<std::uint64_t> range, std::uint64_t parts );

    DownloadPartIterator& operator++();

    Interval<std::uint64_t> const& Part() const { return m_part; }

    friend bool operator==( DownloadPartIterator const& a, DownloadPartIterator const& b ) {
        return a.m_part.start == b.m_part.start;
    }

private:
    Interval<std::uint64_t> m_part{ 0, 0 };
    std::uint64_t m_partsLeft = 0;
    std::uint64_t m_bytesLeft = 0;
};

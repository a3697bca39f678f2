// DownloadProtocol.h - the binary forms of strings, chunk IDs, chunk-ID lists and download
// identifiers inside peer messages.

#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Download/DownloadIdentifier.h"
#include "Foundation/FieldCodecs.h"

// Selects these codecs; carries nothing. Integers are unsigned big-endian of the width given.
// Writers fail the bit-width check for a value wider than its field, the room check for a
// fixed-width field without room, and throw OutputRangeTooSmall for bytes without room. Readers
// fail the presence check on a missing fixed-width field, throw InputRangeTooSmall for a length
// beyond the input, and change the target only when the whole value was read.
struct DownloadProtocol {};

// A 32-bit length, then the bytes.
template <>
struct FieldOperator<DownloadProtocol, std::string> {
    static SplitRange<std::uint8_t*> Write( SplitRange<std::uint8_t*> out,
                                            DownloadProtocol const&,
                                            std::string const& value );
    static SplitRange<std::uint8_t const*> Read( SplitRange<std::uint8_t const*> in,
                                                 DownloadProtocol const&,
                                                 std::string& value );
};

// An 8-bit length, then the bytes.
template <>
struct FieldOperator<DownloadProtocol, DownloadChunkID> {
    static SplitRange<std::uint8_t*> Write( SplitRange<std::uint8_t*> out,
                                            DownloadProtocol const&,
                                            DownloadChunkID const& value );
    static SplitRange<std::uint8_t const*> Read( SplitRange<std::uint8_t const*> in,
                                                 DownloadProtocol const&,
                                                 DownloadChunkID& value );
};

// A 16-bit count, then each ID.
template <>
struct FieldOperator<DownloadProtocol, std::vector<DownloadChunkID>> {
    static SplitRange<std::uint8_t*> Write( SplitRange<std::uint8_t*> out,
                                            DownloadProtocol const&,
                                            std::vector<DownloadChunkID> const& value );
    static SplitRange<std::uint8_t const*> Read( SplitRange<std::uint8_t const*> in,
                                                 DownloadProtocol const&,
                                                 std::vector<DownloadChunkID>& value );
};

// The name, the hash name, the root, then the plane sizes: compact (an 8-bit count, 32-bit sizes)
// while the data size is at most 0xFFFFFFFE and every size fits 32 bits, else wide (twice the
// count plus one in 8 bits, FF FF FF FF, 64-bit sizes).
template <>
struct FieldOperator<DownloadProtocol, DownloadIdentifier> {
    static SplitRange<std::uint8_t*> Write( SplitRange<std::uint8_t*> out,
                                            DownloadProtocol const&,
                                            DownloadIdentifier const& value );
    static SplitRange<std::uint8_t const*> Read( SplitRange<std::uint8_t const*> in,
                                                 DownloadProtocol const&,
                                                 DownloadIdentifier& value );
};

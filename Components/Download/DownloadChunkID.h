// DownloadChunkID.h - the content name of one chunk of a download.

#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <string>
#include <vector>

#include "Foundation/Range.h"

class AuthenticationCreator;
class InStream;
class LogStream;
class OutStream;

// A byte string that names one chunk: the SHA-512 digest of its bytes, or for URL downloads a
// URL hash of 62 or 63 bytes. Any length from 0 to 255 is held; longer IDs cannot be written.
// Ordered byte by byte as unsigned values, a proper prefix first. A plain value.
class DownloadChunkID {
public:
    DownloadChunkID() = default;

    explicit DownloadChunkID( Range<std::uint8_t const*> bytes )
        : m_bytes( bytes.begin(), bytes.end() ) {}

    // The creator's one-shot token over the data, exactly the bytes it wrote.
    DownloadChunkID( Range<std::uint8_t const*> data, AuthenticationCreator& creator );

    std::vector<std::uint8_t> const& Bytes() const { return m_bytes; }

    Range<std::uint8_t const*> AsRange() const { return AllAsArray( m_bytes ); }

    std::size_t size() const { return m_bytes.size(); }

    bool empty() const { return m_bytes.empty(); }

    // A short label for logs: one capital letter (byte mod 26) for each of the first six bytes.
    std::string Name() const;

    friend bool operator==( DownloadChunkID const&, DownloadChunkID const& ) = default;

    // Spelled out: g++ 12 at -O2 warns falsely inside the vector's own three-way comparison.
    friend bool operator<( DownloadChunkID const& a, DownloadChunkID const& b ) {
        std::size_t const common = std::min( a.m_bytes.size(), b.m_bytes.size() );
        int const order =
            common == 0 ? 0 : std::memcmp( a.m_bytes.data(), b.m_bytes.data(), common );
        return order < 0 || ( order == 0 && a.m_bytes.size() < b.m_bytes.size() );
    }

private:
    std::vector<std::uint8_t> m_bytes;
};

// Lower-case hexadecimal, nothing else; an empty ID writes nothing.
std::ostream& operator<<( std::ostream& stream, DownloadChunkID const& id );
// One whitespace-delimited token, hex-decoded (HexStringHasOddLength, NotAHexDigit); a failed
// stream leaves the ID unchanged.
std::istream& operator>>( std::istream& stream, DownloadChunkID& id );
LogStream& operator<<( LogStream& stream, DownloadChunkID const& id );

// One hex-data field of a versioned text stream.
OutStream& operator<<( OutStream& out, DownloadChunkID const& id );
InStream& operator>>( InStream& in, DownloadChunkID& id );

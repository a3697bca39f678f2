// DownloadIdentifier.h - the content name of a whole download and its text forms.

#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "Download/DownloadChunkID.h"
#include "Foundation/Exceptions.h"

// An identifier from outside that no hash tree could have made.
class InvalidDownloadIdentifier : public BasicException {};

// A sum of plane sizes beyond 64 bits.
class DownloadSizeOverflow : public BasicException {};

// Names a download by its content: a name (for a file, the lower-case hex SHA-256 of its bytes),
// the name of the chunk hash ("SHA-512"), the root chunk of its hash tree and the byte size of
// every plane of that tree, the data plane first. Equal and ordered field by field in that
// order. A plain value; a failed assignment leaves the target unchanged.
class DownloadIdentifier {
public:
    DownloadIdentifier() = default;
    DownloadIdentifier( std::string const& name,
                        std::string const& hashName,
                        DownloadChunkID const& root,
                        std::vector<std::uint64_t> const& planeSizes );

    DownloadIdentifier( DownloadIdentifier const& ) = default;
    DownloadIdentifier( DownloadIdentifier&& ) noexcept = default;

    DownloadIdentifier& operator=( DownloadIdentifier const& other ) {
        DownloadIdentifier copy( other );
        swap( copy );
        return *this;
    }

    DownloadIdentifier& operator=( DownloadIdentifier&& ) noexcept = default;

    void swap( DownloadIdentifier& other ) noexcept;

    std::string const& Name() const { return m_name; }

    std::string const& HashName() const { return m_hashName; }

    DownloadChunkID const& RootChunkID() const { return m_root; }

    std::vector<std::uint64_t> const& PlaneSizes() const { return m_planeSizes; }

    // Entry 0 of the plane sizes, the size of the download's data; 0 without sizes.
    std::uint64_t DataSize() const;
    // The sizes after entry 0; 0 without sizes. Sums beyond 64 bits throw DownloadSizeOverflow.
    std::uint64_t MapSize() const;
    std::uint64_t TotalSize() const;

    friend bool operator==( DownloadIdentifier const&, DownloadIdentifier const& ) = default;
    friend bool operator<( DownloadIdentifier const& a, DownloadIdentifier const& b );

private:
    std::string m_name;
    std::string m_hashName;
    DownloadChunkID m_root;
    std::vector<std::uint64_t> m_planeSizes;
};

// True for the empty identifier (the reset value that messages carry for entries without a
// download) and for identifiers with 1 to 6 plane sizes, as many as the hash tree of the data
// size has planes, whose total fits 64 bits. Every reader of an identifier from outside refuses
// any other: later uses size files and planes by these counts.
bool IsWellFormedDownloadIdentifier( DownloadIdentifier const& id );

// The percent-encoded name, "\n", the percent-encoded hash name, two spaces, the root in hex,
// "\n", the count of sizes, two spaces, " " and a size for each, "\n". An empty name, hash name
// or root leaves no token for the reader below: ReadDownloadIdentifierLines reads those back.
std::ostream& operator<<( std::ostream& stream, DownloadIdentifier const& id );
// Skips leading white space, reads the tokens back and leaves the final "\n" unread. The target
// changes only when the stream has not failed (the end of input alone is no failure); an
// identifier that is not well formed fails the stream; percent
// decoding throws PercentDecodeFailed or NotAHexDigit, the root's hex its own exceptions.
std::istream& operator>>( std::istream& stream, DownloadIdentifier& id );
LogStream& operator<<( LogStream& stream, DownloadIdentifier const& id );
// Reads exactly the three lines the writer writes, the final "\n" included, so that an empty
// name, hash name or root reads back too; for text that this system wrote itself, where the
// token reader above would take the next line's token for an empty one. Anything else, or an
// identifier that is not well formed, fails the stream; the target changes only on success. Percent
// decoding throws as above.
std::istream& ReadDownloadIdentifierLines( std::istream& stream, DownloadIdentifier& id );

// The name and hash name as string fields, the root as a hex-data field, the count, then "{",
// one field per size and "}"; no line break. The reader throws InStream::ReadFailed for a
// malformed field and InvalidDownloadIdentifier for an identifier that is not well formed; a
// count above six is refused before any size is read.
OutStream& operator<<( OutStream& out, DownloadIdentifier const& id );
InStream& operator>>( InStream& in, DownloadIdentifier& id );

// The file of one plane (0 the data, k the map of depth k): 16 characters from the root, "-",
// two letters for the plane count and the plane, "-", the name with every character but ASCII
// letters and digits turned into "_".
boost::filesystem::path MakeDownloadFilePath( boost::filesystem::path const& folder,
                                              DownloadIdentifier const& id,
                                              unsigned planeIndex );

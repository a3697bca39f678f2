// HTTPParser.h - the incremental reader of one HTTP/1.1 message, and the data every request and
// response carries.

#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Foundation/Exceptions.h"
#include "Foundation/Range.h"
#include "HTTP/HTTPCodes.h"
#include "HTTP/HTTPHeaders.h"

// Received bytes that cannot be a message, or one over a limit: the status says how to answer
// (400 malformed or ambiguous framing, 413 body too large, 431 header block too large).
class HTTPParseError : public DetailedException {
public:
    HTTPParseError( HTTP::StatusCode status, std::string const& text )
        : DetailedException( "HTTPParseError: " + text ), m_status( status ) {}

    HTTP::StatusCode Status() const { return m_status; }

private:
    HTTP::StatusCode m_status;
};

// Reads one message from pieces of any size: Read consumes what belongs to the message, holds
// an incomplete line for the next call, and reports the state reached. Fed the same bytes in any
// division, it ends in the same state with the same data. Lines are capped at the line bound
// (kMaxLineSize unless set), the header and trailer blocks at kMaxHeaderBlockSize and the body at
// the caller's limit; framing is taken only from one exact "chunked" coding or one plain decimal
// length. Bytes after the end of the message are left to the caller (GetConsumedCount). One
// thread at a time.
class HTTPParser {
public:
    enum ReadState : std::uint32_t {
        ReadingRequestLine = 0,
        ReadingHeaders = 1,
        ReadComplete = 2,
        ReadingBody = 3,
        ReadChunkSize = 4,
        ReadChunkBody = 5,
        ReadChunkEnd = 6,
        ReadResponseEnd = 7,
        ReadTailHeaders = 8,
    };

    static constexpr std::size_t kMaxLineSize = 8 * 1024;
    static constexpr std::size_t kMaxHeaderBlockSize = 64 * 1024;
    static constexpr std::uint64_t kDefaultMaxBodySize = 64ull * 1024 * 1024;
    static constexpr std::uint64_t kNone = ~std::uint64_t( 0 );

    HTTPParser() = default;
    HTTPParser( HTTPParser const& ) = default;
    HTTPParser& operator=( HTTPParser const& ) = default;
    HTTPParser( HTTPParser&& ) = default;
    HTTPParser& operator=( HTTPParser&& ) = default;
    virtual ~HTTPParser() = default;

    virtual std::string GetHTTPString() = 0;

    // Throws HTTPParseError for refused input, and the failed bound check for a start line
    // without a space; the parser is not fed again after either.
    ReadState Read( Range<std::uint8_t const*> bytes );
    // A response whose body runs to the end of the connection completes there.
    ReadState ReadEndOfInput();

    // The bytes of the last Read that belonged to this message; the rest begins the next one.
    std::size_t GetConsumedCount() const { return m_consumed; }

    std::string GetStateString() const;
    std::string FlushBody();
    // Every space becomes "%20"; CR, LF and NUL are refused (InvalidHTTPRequest).
    void SetRequestURL( std::string const& url );
    std::uint32_t GetSize() const;

    void SetMaxBodySize( std::uint64_t size ) { m_maxBodySize = size; }

    // The longest start, chunk-size or trailer line, kMaxLineSize unless set.
    void SetMaxLineSize( std::size_t size ) { m_maxLineSize = size; }

    std::size_t GetMaxLineSize() const { return m_maxLineSize; }

    std::uint64_t GetMaxBodySize() const { return m_maxBodySize; }

    // Whether any byte of the message has arrived.
    bool HasStarted() const { return m_state != ReadingRequestLine || !m_heldBytes.empty(); }

    ReadState m_state = ReadingRequestLine;
    std::vector<std::uint8_t> m_bodyBytes;
    std::vector<std::uint8_t> m_heldBytes;
    std::uint64_t m_chunkBytesRead = kNone;
    std::uint64_t m_chunkSize = kNone;
    std::uint64_t m_bytesReceived = 0;
    HTTPHeaders m_headers;
    HTTP::Method m_method = HTTP::MethodUnset;
    HTTP::StatusCode m_statusCode = HTTP::StatusUnknown;
    std::string m_url;
    std::string m_body;

private:
    enum class Framing : std::uint8_t { None, Length, Chunked, UntilClose };

    struct Found {
        bool found = false;
        Range<std::uint8_t const*> fore;
        bool held = false;
    };

    void ReadInput( SplitRange<std::uint8_t const*>& input );
    Found FindOrBuffer( SplitRange<std::uint8_t const*>& input,
                        char const* delimiter,
                        std::size_t limit,
                        HTTP::StatusCode tooLong );
    void DropHeld();
    bool EmptyHeaderBlock( SplitRange<std::uint8_t const*>& input );
    void LoadBlock( Range<std::uint8_t const*> block );
    void ChooseFraming();
    void ReadRequestLine( Range<std::uint8_t const*> line );
    void ReadStatusLine( Range<std::uint8_t const*> line );
    void ReadChunkSizeLine( Range<std::uint8_t const*> line );
    void TakeBody( Range<std::uint8_t const*> bytes );
    void Complete();

    std::uint64_t m_maxBodySize = kDefaultMaxBodySize;
    std::size_t m_maxLineSize = kMaxLineSize;
    std::uint64_t m_contentLength = 0;
    std::size_t m_searchFrom = 0;
    std::size_t m_consumed = 0;
    std::uint64_t m_bodyTaken = 0;
    Framing m_framing = Framing::None;
};

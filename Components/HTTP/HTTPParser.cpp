// HTTPParser.cpp - the incremental message reader: find-or-hold of lines and blocks, start lines,
// framing and the chunk loop.

#include "HTTP/HTTPParser.h"

#include <string.h>

#include <algorithm>
#include <limits>

#include "Foundation/GetObjectFromString.h"

namespace {

char const kCRLF[] = "\r\n";
char const kBlockEnd[] = "\r\n\r\n";

std::string Text( Range<std::uint8_t const*> bytes ) {
    return std::string( bytes.begin(), bytes.end() );
}

bool HoldsByte( Range<std::uint8_t const*> bytes, char c ) {
    return !bytes.empty() && memchr( bytes.begin(), c, bytes.size() ) != nullptr;
}

// A CR or LF that is not part of a CR LF pair would let the header loader see lines that a
// peer or proxy in front of us does not.
bool HoldsBareLineBreak( Range<std::uint8_t const*> block ) {
    std::size_t const n = block.size();
    for ( std::size_t i = 0; i < n; ++i ) {
        if ( block[i] == '\r' && ( i + 1 == n || block[i + 1] != '\n' ) ) {
            return true;
        }
        if ( block[i] == '\n' && ( i == 0 || block[i - 1] != '\r' ) ) {
            return true;
        }
    }
    return false;
}

}  // namespace

HTTPParser::ReadState HTTPParser::Read( Range<std::uint8_t const*> bytes ) {
    SplitRange<std::uint8_t const*> input( bytes );
    m_consumed = 0;
    if ( m_state != ReadComplete ) {
        ReadInput( input );
    }
    m_consumed = input.Fore().size();
    return m_state;
}

HTTPParser::ReadState HTTPParser::ReadEndOfInput() {
    if ( m_state == ReadingBody && m_framing == Framing::UntilClose ) {
        Complete();
    }
    return m_state;
}

void HTTPParser::ReadInput( SplitRange<std::uint8_t const*>& input ) {
    if ( m_state == ReadingRequestLine ) {
        Found const line = FindOrBuffer( input, kCRLF, m_maxLineSize, HTTP::BadRequest );
        if ( !line.found ) {
            return;
        }
        if ( HoldsByte( line.fore, '\0' ) || HoldsByte( line.fore, '\r' ) ||
             HoldsByte( line.fore, '\n' ) ) {
            throw HTTPParseError( HTTP::BadRequest, "invalid character in the start line" );
        }
        if ( line.fore.size() > 4 && memcmp( line.fore.begin(), "HTTP", 4 ) == 0 ) {
            ReadStatusLine( line.fore );
        } else {
            ReadRequestLine( line.fore );
        }
        DropHeld();
        m_state = ReadingHeaders;
    }
    if ( m_state == ReadingHeaders ) {
        if ( input.Aft().empty() ) {
            return;
        }
        if ( !EmptyHeaderBlock( input ) ) {
            Found const block = FindOrBuffer( input, kBlockEnd, kMaxHeaderBlockSize,
                                              HTTP::RequestHeaderFieldsTooLarge );
            if ( !block.found ) {
                return;
            }
            LoadBlock( block.fore );
            DropHeld();
        }
        ChooseFraming();
        m_state = ReadingBody;
    }
    std::size_t const bodyStart = input.Fore().size();

    struct CountBody {
        HTTPParser& parser;
        SplitRange<std::uint8_t const*>& input;
        std::size_t start;

        ~CountBody() { parser.m_bytesReceived += input.Fore().size() - start; }
    } const count{ *this, input, bodyStart };

    if ( m_state == ReadingBody ) {
        switch ( m_framing ) {
        case Framing::None:
            Complete();
            return;
        case Framing::Length: {
            std::uint64_t const wanted = m_contentLength - m_bodyTaken;
            std::size_t const n =
                static_cast<std::size_t>( std::min<std::uint64_t>( wanted, input.Aft().size() ) );
            TakeBody( Range<std::uint8_t const*>( input.Aft().begin(), input.Aft().begin() + n ) );
            input.Advance( n );
            if ( m_bodyTaken == m_contentLength ) {
                Complete();
            }
            return;
        }
        case Framing::UntilClose:
            TakeBody( input.Aft() );
            input.Advance( input.Aft().size() );
            return;
        case Framing::Chunked:
            m_state = ReadChunkSize;
            break;
        }
    }
    while ( m_state != ReadComplete && !input.Aft().empty() ) {
        switch ( m_state ) {
        case ReadChunkSize: {
            Found const line = FindOrBuffer( input, kCRLF, m_maxLineSize, HTTP::BadRequest );
            if ( !line.found ) {
                return;
            }
            ReadChunkSizeLine( line.fore );
            DropHeld();
            break;
        }
        case ReadChunkBody: {
            std::uint64_t const wanted = m_chunkSize - m_chunkBytesRead;
            std::size_t const n =
                static_cast<std::size_t>( std::min<std::uint64_t>( wanted, input.Aft().size() ) );
            TakeBody( Range<std::uint8_t const*>( input.Aft().begin(), input.Aft().begin() + n ) );
            input.Advance( n );
            m_chunkBytesRead += n;
            if ( m_chunkBytesRead == m_chunkSize ) {
                m_state = ReadChunkEnd;
            }
            break;
        }
        case ReadChunkEnd: {
            Found const line = FindOrBuffer( input, kCRLF, m_maxLineSize, HTTP::BadRequest );
            if ( !line.found ) {
                return;
            }
            DropHeld();
            m_chunkSize = kNone;
            m_chunkBytesRead = kNone;
            m_state = ReadChunkSize;
            break;
        }
        case ReadResponseEnd: {
            Found const line = FindOrBuffer( input, kCRLF, m_maxLineSize, HTTP::BadRequest );
            if ( !line.found ) {
                return;
            }
            if ( line.fore.empty() ) {
                DropHeld();
                Complete();
                return;
            }
            // The line is the first trailer field: it is read again with the trailer block.
            if ( line.held ) {
                m_searchFrom = 0;
            } else {
                input.Retreat( line.fore.size() + 2 );
            }
            m_state = ReadTailHeaders;
            break;
        }
        case ReadTailHeaders: {
            Found const block = FindOrBuffer( input, kBlockEnd, kMaxHeaderBlockSize,
                                              HTTP::RequestHeaderFieldsTooLarge );
            if ( !block.found ) {
                return;
            }
            LoadBlock( block.fore );
            DropHeld();
            Complete();
            return;
        }
        default:
            return;
        }
    }
}

HTTPParser::Found HTTPParser::FindOrBuffer( SplitRange<std::uint8_t const*>& input,
                                            char const* delimiter,
                                            std::size_t limit,
                                            HTTP::StatusCode tooLong ) {
    std::size_t const length = strlen( delimiter );
    Range<std::uint8_t const*> const aft = input.Aft();
    Found result;
    if ( m_heldBytes.empty() ) {
        void const* at =
            aft.empty() ? nullptr : memmem( aft.begin(), aft.size(), delimiter, length );
        if ( at != nullptr ) {
            std::size_t const position = static_cast<std::uint8_t const*>( at ) - aft.begin();
            if ( position > limit ) {
                throw HTTPParseError( tooLong, "line or header block too long" );
            }
            result.found = true;
            result.fore = Range<std::uint8_t const*>( aft.begin(), aft.begin() + position );
            input.Advance( position + length );
            return result;
        }
        if ( aft.size() > limit + length ) {
            throw HTTPParseError( tooLong, "line or header block too long" );
        }
        m_heldBytes.insert( m_heldBytes.end(), aft.begin(), aft.end() );
        input.Advance( aft.size() );
        m_searchFrom = m_heldBytes.size() >= length ? m_heldBytes.size() - ( length - 1 ) : 0;
        return result;
    }
    // Only the bytes that can still complete a delimiter are searched again, so a line that
    // arrives byte by byte costs linear time.
    std::size_t const oldSize = m_heldBytes.size();
    std::size_t const room = limit + length > oldSize ? limit + length - oldSize : 0;
    std::size_t const taken = std::min( aft.size(), room + 1 );
    m_heldBytes.insert( m_heldBytes.end(), aft.begin(), aft.begin() + taken );
    std::size_t const from = std::min( m_searchFrom, m_heldBytes.size() );
    void const* at =
        memmem( m_heldBytes.data() + from, m_heldBytes.size() - from, delimiter, length );
    if ( at == nullptr ) {
        if ( m_heldBytes.size() > limit + length ) {
            throw HTTPParseError( tooLong, "line or header block too long" );
        }
        input.Advance( taken );
        m_searchFrom = m_heldBytes.size() >= length ? m_heldBytes.size() - ( length - 1 ) : 0;
        return result;
    }
    std::size_t const position = static_cast<std::uint8_t const*>( at ) - m_heldBytes.data();
    if ( position > limit ) {
        throw HTTPParseError( tooLong, "line or header block too long" );
    }
    std::size_t const end = position + length;
    if ( end > oldSize ) {
        input.Advance( end - oldSize );
        m_heldBytes.resize( end );
    } else {
        input.Advance( taken );
    }
    result.found = true;
    result.held = true;
    result.fore = Range<std::uint8_t const*>( m_heldBytes.data(), m_heldBytes.data() + position );
    return result;
}

void HTTPParser::DropHeld() {
    m_heldBytes.clear();
    m_searchFrom = 0;
}

// A start line followed directly by the empty line: a message without header fields.
bool HTTPParser::EmptyHeaderBlock( SplitRange<std::uint8_t const*>& input ) {
    Range<std::uint8_t const*> const aft = input.Aft();
    if ( m_heldBytes.empty() ) {
        if ( aft.size() >= 2 && aft[0] == '\r' && aft[1] == '\n' ) {
            input.Advance( 2 );
            return true;
        }
        return false;
    }
    if ( m_heldBytes.size() == 1 && m_heldBytes[0] == '\r' && aft[0] == '\n' ) {
        input.Advance( 1 );
        DropHeld();
        return true;
    }
    return false;
}

void HTTPParser::LoadBlock( Range<std::uint8_t const*> block ) {
    if ( HoldsBareLineBreak( block ) || HoldsByte( block, '\0' ) ) {
        throw HTTPParseError( HTTP::BadRequest, "invalid character in a header field" );
    }
    m_headers.LoadLines(
        std::string_view( reinterpret_cast<char const*>( block.begin() ), block.size() ) );
}

void HTTPParser::ChooseFraming() {
    std::string const& transferEncoding = GetHeaderString( HTTPHeaders::TransferEncoding );
    std::string const& contentLength = GetHeaderString( HTTPHeaders::ContentLength );
    std::size_t const codings = m_headers.CountHeader( transferEncoding );
    std::size_t const lengths = m_headers.CountHeader( contentLength );
    // Framing that two readers could take differently is refused rather than guessed.
    if ( codings > 0 ) {
        if ( codings > 1 || m_headers.GetHeaderValue( transferEncoding ) != "chunked" ) {
            throw HTTPParseError( HTTP::BadRequest, "unsupported transfer coding" );
        }
        if ( lengths > 0 ) {
            throw HTTPParseError( HTTP::BadRequest, "both transfer coding and content length" );
        }
        m_framing = Framing::Chunked;
        return;
    }
    if ( lengths > 0 ) {
        std::string const& value = m_headers.GetHeaderValue( contentLength );
        unsigned long length = 0;
        if ( lengths > 1 || value.empty() ||
             value.find_first_not_of( "0123456789" ) != std::string::npos ||
             !GetObjectFromString( value, length ) ) {
            throw HTTPParseError( HTTP::BadRequest, "invalid content length" );
        }
        if ( length > m_maxBodySize ) {
            throw HTTPParseError( HTTP::RequestEntityTooLarge, "body too large" );
        }
        m_contentLength = length;
        m_framing = length == 0 ? Framing::None : Framing::Length;
        return;
    }
    // A response without framing runs to the end of the connection, unless it has no body.
    bool const bodiless = m_statusCode == HTTP::NoContent || m_statusCode == HTTP::NotModified ||
                          ( m_statusCode >= 100 && m_statusCode < 200 );
    m_framing = m_method == HTTP::MethodResponse && !bodiless ? Framing::UntilClose : Framing::None;
}

void HTTPParser::ReadRequestLine( Range<std::uint8_t const*> line ) {
    SplitRange<std::uint8_t const*> rest( line );
    std::uint8_t const* space =
        static_cast<std::uint8_t const*>( memchr( line.begin(), ' ', line.size() ) );
    std::size_t const tokenLength = space == nullptr ? line.size() : space - line.begin();
    if ( tokenLength == 0 ) {
        return;
    }
    m_method = HTTP::GetMethodEnum(
        Text( Range<std::uint8_t const*>( line.begin(), line.begin() + tokenLength ) ) );
    // Stepping past a space that is not there fails the range's bound check.
    rest.Advance( tokenLength );
    rest.Advance( 1 );
    Range<std::uint8_t const*> const target = rest.Aft();
    std::uint8_t const* end =
        static_cast<std::uint8_t const*>( memchr( target.begin(), ' ', target.size() ) );
    m_url =
        Text( Range<std::uint8_t const*>( target.begin(), end == nullptr ? target.end() : end ) );
}

void HTTPParser::ReadStatusLine( Range<std::uint8_t const*> line ) {
    m_method = HTTP::MethodResponse;
    SplitRange<std::uint8_t const*> rest( line );
    std::uint8_t const* space =
        static_cast<std::uint8_t const*>( memchr( line.begin(), ' ', line.size() ) );
    std::size_t const tokenLength = space == nullptr ? line.size() : space - line.begin();
    if ( tokenLength == 0 ) {
        return;
    }
    rest.Advance( tokenLength );
    rest.Advance( 1 );
    std::string const text = Text( rest.Aft() );
    std::string const number = text.substr( 0, text.find_first_of( " \r\n" ) );
    int status = 500;
    if ( !GetObjectFromString( number, status ) ) {
        status = 500;
    }
    try {
        m_statusCode = HTTP::GetStatusCode( static_cast<unsigned>( status ) );
    } catch ( HTTPHeaderUnknown const& ) {
        m_statusCode = HTTP::InternalServerError;
    }
}

void HTTPParser::ReadChunkSizeLine( Range<std::uint8_t const*> line ) {
    std::size_t i = 0;
    std::size_t const n = line.size();
    while ( i < n && line[i] != ';' && isspace( line[i] ) ) {
        ++i;
    }
    if ( i < n && line[i] == '-' ) {
        throw HTTPParseError( HTTP::BadRequest, "negative chunk size" );
    }
    if ( i < n && line[i] == '+' ) {
        ++i;
    }
    if ( i + 1 < n && line[i] == '0' && ( line[i + 1] == 'x' || line[i + 1] == 'X' ) ) {
        i += 2;
    }
    std::uint64_t size = 0;
    for ( ; i < n && isxdigit( line[i] ); ++i ) {
        unsigned const digit =
            isdigit( line[i] ) ? line[i] - '0' : ( tolower( line[i] ) - 'a' + 10 );
        size = size > ( kNone >> 4 ) ? kNone : ( size << 4 ) | digit;
    }
    if ( size > m_maxBodySize - std::min( m_maxBodySize, m_bodyTaken ) ) {
        throw HTTPParseError( HTTP::RequestEntityTooLarge, "body too large" );
    }
    m_chunkSize = size;
    m_chunkBytesRead = 0;
    m_state = size > 0 ? ReadChunkBody : ReadResponseEnd;
}

void HTTPParser::TakeBody( Range<std::uint8_t const*> bytes ) {
    if ( bytes.size() > m_maxBodySize - std::min( m_maxBodySize, m_bodyTaken ) ) {
        throw HTTPParseError( HTTP::RequestEntityTooLarge, "body too large" );
    }
    // Received bodies collect in place in m_body, which completion hands out without a copy;
    // m_bodyBytes holds only what a caller set there.
    m_body.append( reinterpret_cast<char const*>( bytes.begin() ), bytes.size() );
    m_bodyTaken += bytes.size();
}

void HTTPParser::Complete() {
    m_state = ReadComplete;
    m_chunkSize = kNone;
    m_chunkBytesRead = kNone;
    m_body.append( reinterpret_cast<char const*>( m_bodyBytes.data() ), m_bodyBytes.size() );
    std::vector<std::uint8_t>().swap( m_bodyBytes );
    std::vector<std::uint8_t>().swap( m_heldBytes );
    m_searchFrom = 0;
}

std::string HTTPParser::GetStateString() const {
    switch ( m_state ) {
    case ReadingRequestLine:
        return "reading request line";
    case ReadingHeaders:
        return "reading headers";
    case ReadComplete:
        return "read complete";
    case ReadingBody:
        return "reading body";
    case ReadChunkSize:
        return "read chunk size";
    case ReadChunkBody:
        return "read chunk body";
    case ReadChunkEnd:
        return "read chunk end";
    case ReadResponseEnd:
        return "read response end";
    case ReadTailHeaders:
        return "read tail headers";
    }
    return "read state unknown";
}

std::string HTTPParser::FlushBody() {
    if ( m_state == ReadComplete ) {
        return m_body;
    }
    std::string text( m_bodyBytes.begin(), m_bodyBytes.end() );
    m_bodyBytes.clear();
    text += m_body;
    m_body.clear();
    return text;
}

void HTTPParser::SetRequestURL( std::string const& url ) {
    if ( url.find_first_of( std::string( "\r\n\0", 3 ) ) != std::string::npos ) {
        throw InvalidHTTPRequest();
    }
    std::string encoded;
    encoded.reserve( url.size() );
    for ( char c : url ) {
        if ( c == ' ' ) {
            encoded += "%20";
        } else {
            encoded += c;
        }
    }
    m_url = std::move( encoded );
}

std::uint32_t HTTPParser::GetSize() const {
    return m_bytesReceived > std::numeric_limits<std::uint32_t>::max()
               ? std::numeric_limits<std::uint32_t>::max()
               : static_cast<std::uint32_t>( m_bytesReceived );
}

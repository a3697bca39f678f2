// HTTPHeaders.h - the ordered, case-insensitive header list of an HTTP message.

#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Foundation/Exceptions.h"
#include "Foundation/Range.h"

// A header name or value held CR, LF or NUL inside, which would split or cut the message.
class InvalidHTTPHeaderField : public DetailedException {
public:
    explicit InvalidHTTPHeaderField( std::string const& name )
        : DetailedException( "Invalid character in HTTP header field " + name ) {}
};

// One header line: name and value, each trimmed of surrounding white space. Throws
// InvalidHTTPHeaderField when either still holds CR, LF or NUL.
class HeaderField {
public:
    HeaderField( std::string_view name, std::string_view value );

    std::string name;
    std::string value;
};

// Fields in insertion order, duplicates kept; every lookup by name ignores ASCII case. Used by
// one thread at a time.
class HTTPHeaders {
public:
    enum HeaderName : std::uint32_t {
        CacheControl = 0,
        ContentType,
        ContentLength,
        ETag,
        TransferEncoding,
        AcceptEncoding,
        WWWAuthenticate,
        Authorization,
        AccessControlAllowOrigin,
        AccessControlAllowMethods,
        AccessControlRequestMethod,
        AccessControlAllowHeaders,
        Origin,
        Host,
        Connection,
        KeepAlive,
        Vary,
        LastModified,
        ContentEncoding,
        XFrameOptions,
        Pragma,
    };

    HTTPHeaders() = default;

    bool HasHeader( std::string const& name ) const;
    bool HasHeader( HeaderName name ) const;
    // The first match's value, or the shared empty text; valid until the list changes.
    std::string const& GetHeaderValue( std::string const& name ) const;
    std::string const& GetHeaderValue( HeaderName name ) const;
    // How many fields carry the name.
    std::size_t CountHeader( std::string const& name ) const;

    bool Empty() const { return m_fields.empty(); }

    void Reset() { m_fields.clear(); }

    void RemoveHeader( std::string const& name );
    void RemoveHeader( HeaderName name );
    // Appends, keeping fields of the same name.
    void AddHeader( std::string const& name, std::string const& value );
    void AddHeader( HeaderName name, std::string const& value );
    // Replaces every field of the name by one at the end.
    void SetHeader( std::string const& name, std::string const& value );
    void SetHeader( HeaderName name, std::string const& value );
    // Splits at the first ":"; a line without one adds nothing.
    void AddHeaderRaw( std::string const& line );
    void AddHeaders( HTTPHeaders const& other );
    // Appends the fields of the block at the start of the text, which ends at the first CR LF
    // CR LF (else the first LF LF); false, adding nothing, when there is no such empty line.
    bool Load( std::string const& text );
    bool Load( Range<std::uint8_t const*> bytes );
    // Appends the fields of a block of CR LF separated lines without its closing empty line;
    // lines without ":" are skipped. The caller has refused bare CR and LF in the block.
    void LoadLines( std::string_view block );

    std::vector<HeaderField> const& Fields() const { return m_fields; }

private:
    std::vector<HeaderField> m_fields;
};

// The name text of a well-known header, in small letters; empty outside the table.
std::string GetHeaderString( HTTPHeaders::HeaderName name );
// Each field as name, ": ", value and CR LF, in order.
std::string GetHeaderString( HTTPHeaders const& headers );

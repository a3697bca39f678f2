// DelimitedProtobufStream.h - sequences of length-prefixed protocol-buffer messages on standard
// streams, behind a header record that carries the format version.

#pragma once

#include <iosfwd>
#include <memory>

namespace google::protobuf {
class MessageLite;
}  // namespace google::protobuf

// Writes a header record (a DelimitedProtobufHeader with version 1) before the first message,
// then each message as a varint32 length and its bytes. The stream is not owned and its
// exceptions are switched off: failures show as false results.
class DelimitedProtobufStreamWriter {
public:
    explicit DelimitedProtobufStreamWriter( std::ostream* stream );
    ~DelimitedProtobufStreamWriter();

    // False when the stream reported an error; a header that failed is written again next time.
    bool Write( google::protobuf::MessageLite const& message );

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
    bool m_headerWritten;
};

// Reads what the writer wrote. Any header that decodes is accepted.
class DelimitedProtobufStreamReader {
public:
    explicit DelimitedProtobufStreamReader( std::istream* stream );
    ~DelimitedProtobufStreamReader();

    // Merges the next record into the message. False at the end of the stream and for a record
    // that does not decode or is cut short; the two are not told apart. A record may announce at
    // most 256 MiB.
    bool Read( google::protobuf::MessageLite* message );

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
    bool m_headerRead;
};

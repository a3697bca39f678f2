// Proto3Parse.h - parsing of proto3 messages that drops the fields the schema does not declare.

#pragma once

#include <string_view>

namespace google::protobuf {
class Message;

namespace io {
class CodedInputStream;
}  // namespace io
}  // namespace google::protobuf

// The protobuf runtime keeps unknown fields of proto3 messages and writes them out again, while
// the system's proto3 exchanges (script child, authentication plug-in, action extensions) rely on
// them being dropped at parse time. These do what ParseFromString/ParseFromArray and
// MergeFromCodedStream do, then discard every unknown field, nested messages included. They
// return the runtime's verdict; a failed parse leaves whatever was read, as the runtime does.
bool ParseDiscardingUnknownFields( google::protobuf::Message& message, std::string_view bytes );

bool MergeDiscardingUnknownFields( google::protobuf::Message& message,
                                   google::protobuf::io::CodedInputStream& input );

// Proto3Parse.cpp - parsing of proto3 messages that drops the fields the schema does not declare.

#include "Protobuf/Proto3Parse.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message.h>

#include <climits>

bool ParseDiscardingUnknownFields( google::protobuf::Message& message, std::string_view bytes ) {
    // The runtime takes sizes as int; nothing larger can be a message.
    if ( bytes.size() > INT_MAX ) {
        message.Clear();
        return false;
    }
    bool const parsed = message.ParseFromArray( bytes.data(), static_cast<int>( bytes.size() ) );
    message.DiscardUnknownFields();
    return parsed;
}

bool MergeDiscardingUnknownFields( google::protobuf::Message& message,
                                   google::protobuf::io::CodedInputStream& input ) {
    bool const parsed = message.MergeFromCodedStream( &input );
    message.DiscardUnknownFields();
    return parsed;
}

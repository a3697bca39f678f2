// Proto3ParseFuzz.cpp - any bytes parsed as the system's messages, whole and through a coded
// stream: no unknown field survives, nested ones included, and the result writes and reads back.

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/stubs/logging.h>

#include <memory>

#include "FuzzReplay/FuzzCheck.h"
#include "Protobuf/ActionMessage314.pb.h"
#include "Protobuf/Hub.pb.h"
#include "Protobuf/Proto3Parse.h"
#include "Protobuf/PythonAuth.pb.h"
#include "Protobuf/ScriptChild.pb.h"
#include "Protobuf/SignedMessage.pb.h"

namespace {

std::unique_ptr<google::protobuf::Message> MakeMessage( unsigned choice ) {
    switch ( choice % 6 ) {
    case 0:
        return std::make_unique<ScriptChildProto::Request>();
    case 1:
        return std::make_unique<ScriptChildProto::Response>();
    case 2:
        return std::make_unique<PythonAuth::Response>();
    case 3:
        return std::make_unique<ActionMessage314::Extensions>();
    case 4:
        // Nested messages, whose unknown fields must go too.
        return std::make_unique<Hub::SendZoneServerData>();
    default:
        return std::make_unique<SignedMessage::SignedMessage>();
    }
}

// Written and read back by the plain runtime, the message has no unknown field and is the same.
void CheckClean( google::protobuf::Message const& message, unsigned choice ) {
    std::string bytes;
    if ( !message.IsInitialized() ) {
        return;  // a proto2 message missing a required field does not write
    }
    FUZZ_CHECK( message.SerializeToString( &bytes ) );
    auto again = MakeMessage( choice );
    FUZZ_CHECK( again->ParseFromString( bytes ) );
    again->DiscardUnknownFields();
    std::string cleaned;
    FUZZ_CHECK( again->SerializeToString( &cleaned ) );
    // Discarding changed nothing, so nothing unknown was left.
    FUZZ_CHECK( cleaned == bytes );
}

}  // namespace

extern "C" int LLVMFuzzerInitialize( int*, char*** ) {
    // Parse failures are answers here, not news.
    google::protobuf::SetLogHandler( nullptr );
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput( const uint8_t* data, size_t size ) {
    FuzzInput input( data, size );
    unsigned choice = input.Byte();
    std::string_view bytes( reinterpret_cast<char const*>( input.Data() ), input.Size() );

    auto message = MakeMessage( choice );
    if ( ParseDiscardingUnknownFields( *message, bytes ) ) {
        CheckClean( *message, choice );
    }

    auto merged = MakeMessage( choice );
    google::protobuf::io::CodedInputStream stream( reinterpret_cast<uint8_t const*>( bytes.data() ),
                                                   static_cast<int>( bytes.size() ) );
    if ( MergeDiscardingUnknownFields( *merged, stream ) ) {
        CheckClean( *merged, choice );
    }
    return 0;
}

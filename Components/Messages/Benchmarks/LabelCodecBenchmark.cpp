// LabelCodecBenchmark.cpp - the message label and the string-hash message through their own
// codecs against the same fields written and read as protocol buffers.

#include <benchmark/benchmark.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <string>
#include <vector>

#include "Messages/MessageLabel.h"
#include "Messages/StringHashMessage.h"
#include "Network/AddressProtos.h"
#include "Protobuf/Address.pb.h"

namespace {

using google::protobuf::io::ArrayInputStream;
using google::protobuf::io::ArrayOutputStream;
using google::protobuf::io::CodedInputStream;
using google::protobuf::io::CodedOutputStream;

MessageLabel const& Label() {
    static MessageLabel const label(
        SimpleMessageLabel( 1, 0x1B0000 ^ 3 ),
        ClientAddress( Posix::MakeIP4SocketAddress( 10, 1, 2, 3, 17472 ),
                       Posix::MakeIP4SocketAddress( 192, 0, 2, 7, 0 ) ),
        ClientAddress( Posix::MakeIP4SocketAddress( 10, 1, 2, 4, 17472 ),
                       Posix::MakeIP4SocketAddress( 192, 0, 2, 8, 0 ) ) );
    return label;
}

void LabelCodec( benchmark::State& state ) {
    std::vector<std::uint8_t> buffer( 128 );
    for ( auto _ : state ) {
        SplitRange<std::uint8_t*> const out = SplitRange<std::uint8_t*>( AllAsArray( buffer ) )
                                              << Label();
        MessageLabel read;
        SplitRange<std::uint8_t const*>(
            Range<std::uint8_t const*>( buffer.data(), out.Split() ) ) >>
            read;
        benchmark::DoNotOptimize( read.label.Code() );
    }
}

// The baseline: version and code as fields 1 and 2, the two address pairs as address messages.
void LabelProtobuf( benchmark::State& state ) {
    Owned<ClientAddressProto*> const from = ToClientAddressProto( Label().from );
    Owned<ClientAddressProto*> const to = ToClientAddressProto( Label().to );
    std::vector<std::uint8_t> buffer( 128 );
    for ( auto _ : state ) {
        int written;
        {
            ArrayOutputStream array( buffer.data(), int( buffer.size() ) );
            CodedOutputStream out( &array );
            out.WriteTag( 8 );
            out.WriteVarint32( Label().label.Version() );
            out.WriteTag( 21 );
            out.WriteLittleEndian32( Label().label.Code() );
            for ( ClientAddressProto const* pair : { from.Get(), to.Get() } ) {
                out.WriteTag( 26 );
                out.WriteVarint32( std::uint32_t( pair->ByteSizeLong() ) );
                pair->SerializeWithCachedSizes( &out );
            }
            written = int( out.ByteCount() );
        }
        ArrayInputStream array( buffer.data(), written );
        CodedInputStream in( &array );
        std::uint32_t version = 0, code = 0, length = 0;
        ClientAddressProto pairs[2];
        in.ReadTag();
        in.ReadVarint32( &version );
        in.ReadTag();
        in.ReadLittleEndian32( &code );
        for ( ClientAddressProto& pair : pairs ) {
            in.ReadTag();
            in.ReadVarint32( &length );
            CodedInputStream::Limit const limit = in.PushLimit( int( length ) );
            pair.MergeFromCodedStream( &in );
            in.PopLimit( limit );
        }
        ClientAddress const address = FromClientAddressProto( pairs[0] );
        ClientAddress const other = FromClientAddressProto( pairs[1] );
        benchmark::DoNotOptimize( code );
        benchmark::DoNotOptimize( &address );
        benchmark::DoNotOptimize( &other );
    }
}

StringHashMessage const& StringMessage() {
    static StringHashMessage const message( 0x12345678, "Windows Server 2019 Datacenter",
                                            0x9abcdef0, 0x0badf00d, 5, true, false );
    return message;
}

void StringHashCodec( benchmark::State& state ) {
    std::vector<std::uint8_t> buffer( 256 );
    HypothesisProtocol_1 const protocol;
    for ( auto _ : state ) {
        SplitRange<std::uint8_t*> const out =
            FieldOperator<HypothesisProtocol_1, StringHashMessage>::Write(
                AllAsArray( buffer ), protocol, StringMessage() );
        StringHashMessage read;
        FieldOperator<HypothesisProtocol_1, StringHashMessage>::Read(
            Range<std::uint8_t const*>( buffer.data(), out.Split() ), protocol, read );
        benchmark::DoNotOptimize( read.stringHash );
    }
}

// The baseline: the three hashes as fixed32, the text, the time to live and the two flags.
void StringHashProtobuf( benchmark::State& state ) {
    std::vector<std::uint8_t> buffer( 256 );
    StringHashMessage const& m = StringMessage();
    for ( auto _ : state ) {
        int written;
        {
            ArrayOutputStream array( buffer.data(), int( buffer.size() ) );
            CodedOutputStream out( &array );
            out.WriteTag( 13 );
            out.WriteLittleEndian32( m.stringHash );
            out.WriteTag( 18 );
            out.WriteVarint32( std::uint32_t( m.text.size() ) );
            out.WriteString( m.text );
            out.WriteTag( 29 );
            out.WriteLittleEndian32( m.parentHash );
            out.WriteTag( 37 );
            out.WriteLittleEndian32( m.whatHash );
            out.WriteTag( 40 );
            out.WriteVarint32( m.ttl );
            out.WriteTag( 48 );
            out.WriteVarint32( m.tryReport );
            out.WriteTag( 56 );
            out.WriteVarint32( m.pluralSet );
            written = int( out.ByteCount() );
        }
        ArrayInputStream array( buffer.data(), written );
        CodedInputStream in( &array );
        StringHashMessage read;
        std::uint32_t length = 0, flag = 0;
        in.ReadTag();
        in.ReadLittleEndian32( &read.stringHash );
        in.ReadTag();
        in.ReadVarint32( &length );
        in.ReadString( &read.text, int( length ) );
        in.ReadTag();
        in.ReadLittleEndian32( &read.parentHash );
        in.ReadTag();
        in.ReadLittleEndian32( &read.whatHash );
        in.ReadTag();
        in.ReadVarint32( &read.ttl );
        in.ReadTag();
        in.ReadVarint32( &flag );
        read.tryReport = flag != 0;
        in.ReadTag();
        in.ReadVarint32( &flag );
        read.pluralSet = flag != 0;
        benchmark::DoNotOptimize( read.stringHash );
    }
}

}  // namespace

BENCHMARK( LabelCodec );
BENCHMARK( LabelProtobuf );
BENCHMARK( StringHashCodec );
BENCHMARK( StringHashProtobuf );

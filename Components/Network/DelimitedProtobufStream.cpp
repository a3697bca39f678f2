// DelimitedProtobufStream.cpp - delimited protocol-buffer streams.

#include "Network/DelimitedProtobufStream.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl.h>
#include <google/protobuf/message_lite.h>

#include <algorithm>
#include <istream>
#include <ostream>

#include "Foundation/Assertions.h"
#include "Protobuf/DelimitedProtobufHeader.pb.h"

namespace {

constexpr int RECORD_LIMIT = 0x10000000;

// Copies the encoder's buffer into the standard stream; a failed stream fails the write.
class StandardStreamSink : public google::protobuf::io::CopyingOutputStream {
public:
    explicit StandardStreamSink( std::ostream* stream ) : m_stream( stream ) {}

    bool Write( void const* buffer, int size ) override {
        m_stream->write( static_cast<char const*>( buffer ), size );
        return !m_stream->fail();
    }

private:
    std::ostream* m_stream;
};

}  // namespace

struct DelimitedProtobufStreamWriter::Impl {
    explicit Impl( std::ostream* stream ) : stream( stream ), sink( stream ) {}

    bool WriteRecord( google::protobuf::MessageLite const& message ) {
        std::size_t const size = message.ByteSizeLong();
        if ( size > std::size_t( INT32_MAX ) ) {
            return false;
        }
        // An adaptor that met a failure refuses every later write, so each record gets a fresh
        // one, flushed at its end: a failure belongs to the record that met it. Its buffer holds
        // a small record whole, so the message encodes straight into it.
        int const block = int( std::min<std::size_t>( size + 5, 1 << 16 ) );
        google::protobuf::io::CopyingOutputStreamAdaptor output( &sink, block );
        {
            google::protobuf::io::CodedOutputStream coded( &output );
            coded.WriteVarint32( static_cast<std::uint32_t>( size ) );
            std::uint8_t* direct = coded.GetDirectBufferForNBytesAndAdvance( int( size ) );
            if ( direct != nullptr ) {
                message.SerializeWithCachedSizesToArray( direct );
            } else {
                message.SerializeWithCachedSizes( &coded );
            }
            if ( coded.HadError() ) {
                return false;
            }
        }
        return output.Flush() && !stream->fail();
    }

    std::ostream* stream;
    StandardStreamSink sink;
};

DelimitedProtobufStreamWriter::DelimitedProtobufStreamWriter( std::ostream* stream )
    : m_headerWritten( false ) {
    KORVEL_ASSERT( stream );
    stream->exceptions( std::ios::goodbit );
    m_impl = std::make_unique<Impl>( stream );
}

DelimitedProtobufStreamWriter::~DelimitedProtobufStreamWriter() = default;

bool DelimitedProtobufStreamWriter::Write( google::protobuf::MessageLite const& message ) {
    if ( !m_headerWritten ) {
        DelimitedProtobufHeader header;
        header.set_version( 1 );
        if ( !m_impl->WriteRecord( header ) ) {
            return false;
        }
        m_headerWritten = true;
    }
    return m_impl->WriteRecord( message );
}

struct DelimitedProtobufStreamReader::Impl {
    explicit Impl( std::istream* stream ) : input( stream ) {}

    bool ReadRecord( google::protobuf::MessageLite* message ) {
        google::protobuf::io::CodedInputStream coded( &input );
        coded.SetTotalBytesLimit( RECORD_LIMIT );
        std::uint32_t size = 0;
        if ( !coded.ReadVarint32( &size ) || size > std::uint32_t( RECORD_LIMIT ) ) {
            return false;
        }
        google::protobuf::io::CodedInputStream::Limit const limit = coded.PushLimit( int( size ) );
        if ( !message->MergeFromCodedStream( &coded ) || !coded.ConsumedEntireMessage() ||
             coded.BytesUntilLimit() != 0 ) {
            return false;
        }
        coded.PopLimit( limit );
        return true;
    }

    google::protobuf::io::IstreamInputStream input;
};

DelimitedProtobufStreamReader::DelimitedProtobufStreamReader( std::istream* stream )
    : m_headerRead( false ) {
    KORVEL_ASSERT( stream );
    stream->exceptions( std::ios::goodbit );
    m_impl = std::make_unique<Impl>( stream );
}

DelimitedProtobufStreamReader::~DelimitedProtobufStreamReader() = default;

bool DelimitedProtobufStreamReader::Read( google::protobuf::MessageLite* message ) {
    if ( !m_headerRead ) {
        DelimitedProtobufHeader header;
        if ( !m_impl->ReadRecord( &header ) ) {
            return false;
        }
        m_headerRead = true;
    }
    return m_impl->ReadRecord( message );
}

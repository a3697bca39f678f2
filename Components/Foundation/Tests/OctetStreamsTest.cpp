// OctetStreamsTest.cpp - memory sources and sinks, buffering and filtering sinks.

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Foundation/BufferingSink.h"
#include "Foundation/FilteringSink.h"
#include "Foundation/NullStreamBuf.h"
#include "Foundation/OctetRangeSource.h"
#include "Foundation/StringSink.h"
#include "Foundation/VectorSink.h"
#include "TestSupport/AssertionMatchers.h"
#include "TestSupport/CapturedLog.h"

namespace {

ConstOctetRange Octets( std::string const& text ) {
    return AsOctets( text );
}

// Records every call, so tests can check what a sink passed on and in which order.
class RecordingSink : public OctetSink {
public:
    void Write( Range<std::uint8_t const*> octets ) override {
        calls.push_back( "write " + std::string( octets.begin(), octets.end() ) );
    }

    void End() override { calls.push_back( "end" ); }

    std::vector<std::string> calls;
};

class FailingSink : public OctetSink {
public:
    struct Failure {};

    void Write( Range<std::uint8_t const*> ) override { throw Failure(); }

    void End() override { throw Failure(); }
};

TEST( OctetRangeSourceTest, ReadsInPiecesAndReportsExhaustion ) {
    std::string const text = "abcdefg";
    OctetRangeSource source( Octets( text ) );
    EXPECT_FALSE( source.exhausted );
    std::uint8_t buffer[3];
    std::string read;
    std::vector<std::size_t> counts;
    while ( !source.exhausted ) {
        std::size_t const n = source.ReadSome( Range<std::uint8_t*>( buffer, buffer + 3 ) );
        counts.push_back( n );
        read.append( buffer, buffer + n );
    }
    EXPECT_EQ( text, read );
    // Exhausted as soon as the last octet is handed out, not one call later.
    EXPECT_EQ( ( std::vector<std::size_t>{ 3, 3, 1 } ), counts );
    EXPECT_EQ( 7u, source.Bytes().Fore().size() );
}

TEST( OctetRangeSourceTest, EmptySourcePipesOnlyTheEnd ) {
    OctetRangeSource source( EmptyOctetRange() );
    EXPECT_TRUE( source.exhausted );
    RecordingSink sink;
    source.Pipe( sink );
    EXPECT_EQ( ( std::vector<std::string>{ "end" } ), sink.calls );
}

TEST( OctetRangeSourceTest, PipeCopiesLargeSourcesInBufferSizedWrites ) {
    std::string text( 20000, 'x' );
    for ( std::size_t i = 0; i < text.size(); ++i ) {
        text[i] = static_cast<char>( 'a' + i % 26 );
    }
    OctetRangeSource source( Octets( text ) );
    RecordingSink recorder;
    source.Pipe( recorder );
    ASSERT_EQ( 4u, recorder.calls.size() );  // 8192 + 8192 + 3616, then the end
    EXPECT_EQ( "end", recorder.calls.back() );
    std::string joined;
    for ( std::size_t i = 0; i + 1 < recorder.calls.size(); ++i ) {
        joined += recorder.calls[i].substr( 6 );
    }
    EXPECT_EQ( text, joined );
}

TEST( MemorySinkTest, SinksCollectAndReadBack ) {
    std::string const text = "hello, sinks";
    StringSink stringSink;
    std::string target = "> ";
    StringRefSink stringRefSink( target );
    VectorSink vectorSink;
    std::vector<std::uint8_t> vectorTarget = { '>' };
    VectorRefSink vectorRefSink( vectorTarget );
    for ( OctetSink* sink :
          std::vector<OctetSink*>{ &stringSink, &stringRefSink, &vectorSink, &vectorRefSink } ) {
        sink->Write( Octets( "hello, " ) );
        sink->Write( EmptyOctetRange() );
        sink->WriteAndEnd( Octets( "sinks" ) );
    }
    EXPECT_EQ( text, stringSink.GetString() );
    EXPECT_EQ( "> " + text, target );
    EXPECT_EQ( std::vector<std::uint8_t>( text.begin(), text.end() ), vectorSink.GetVector() );
    EXPECT_EQ( 1 + text.size(), vectorTarget.size() );

    // AsSource reads the collected bytes in place.
    StringSink copied;
    stringSink.AsSource().Pipe( copied );
    EXPECT_EQ( text, copied.GetString() );
    VectorSink copiedVector;
    vectorRefSink.AsSource().Pipe( copiedVector );
    EXPECT_EQ( vectorTarget, copiedVector.GetVector() );
    EXPECT_TRUE( VectorSink().AsSource().exhausted );
    std::string emptyTarget;
    EXPECT_TRUE( StringRefSink( emptyTarget ).AsSource().exhausted );
}

TEST( BufferingSinkTest, GathersSmallWritesAndFlushesWhenFull ) {
    RecordingSink next;
    std::uint8_t buffer[8];
    BufferingSink sink( Range<std::uint8_t*>( buffer, buffer + 8 ), next );
    sink.Write( Octets( "abc" ) );
    sink.Write( Octets( "def" ) );
    EXPECT_EQ( 6u, sink.Held().size() );
    EXPECT_TRUE( next.calls.empty() );
    sink.Write( Octets( "ghi" ) );
    EXPECT_EQ( ( std::vector<std::string>{ "write abcdefgh" } ), next.calls );
    EXPECT_EQ( "i", std::string( sink.Held().begin(), sink.Held().end() ) );
    sink.End();
    EXPECT_EQ( ( std::vector<std::string>{ "write abcdefgh", "write i", "end" } ), next.calls );
}

TEST( BufferingSinkTest, LargeWritesBypassTheBuffer ) {
    RecordingSink next;
    std::uint8_t buffer[8];
    BufferingSink sink( Range<std::uint8_t*>( buffer, buffer + 8 ), next );
    std::string const twenty = "0123456789abcdefghij";
    sink.Write( Octets( twenty ) );
    EXPECT_EQ( ( std::vector<std::string>{ "write " + twenty } ), next.calls );
    EXPECT_TRUE( sink.Held().empty() );

    // With octets held, the buffer is topped up and flushed, then a long rest goes straight on.
    sink.Write( Octets( "xy" ) );
    sink.Write( Octets( twenty ) );
    EXPECT_EQ(
        ( std::vector<std::string>{ "write " + twenty, "write xy012345", "write 6789abcdefghij" } ),
        next.calls );
    // An empty write with nothing held passes nothing on; End with nothing held only ends.
    sink.Write( EmptyOctetRange() );
    sink.End();
    EXPECT_EQ( "end", next.calls.back() );
    EXPECT_EQ( 4u, next.calls.size() );
}

TEST( BufferingSinkTest, DestroyingDoesNotFlushAndFailuresPassThrough ) {
    RecordingSink next;
    std::uint8_t buffer[8];
    {
        BufferingSink sink( Range<std::uint8_t*>( buffer, buffer + 8 ), next );
        sink.Write( Octets( "abc" ) );
    }
    EXPECT_TRUE( next.calls.empty() );

    FailingSink failing;
    BufferingSink sink( Range<std::uint8_t*>( buffer, buffer + 8 ), failing );
    sink.Write( Octets( "abcde" ) );
    EXPECT_THROW( sink.Write( Octets( "fghij" ) ), FailingSink::Failure );
    // The failed flush keeps what was held.
    EXPECT_EQ( 8u, sink.Held().size() );
}

// Upper-cases its input; Flush hands out a trailer in chunks of at most 3 octets.
class UpperCaseFilter : public OctetFilter {
public:
    explicit UpperCaseFilter( std::string trailer ) : m_trailer( std::move( trailer ) ) {}

    std::pair<std::size_t, std::size_t> Filter( Range<std::uint8_t const*> input,
                                                Range<std::uint8_t*> output ) override {
        std::size_t const n = std::min( input.size(), output.size() );
        for ( std::size_t i = 0; i < n; ++i ) {
            output.begin()[i] = static_cast<std::uint8_t>( std::toupper( input.begin()[i] ) );
        }
        return { n, n };
    }

    std::size_t Flush( Range<std::uint8_t*> output ) override {
        std::size_t const n =
            std::min( { m_trailer.size() - m_flushed, output.size(), std::size_t( 3 ) } );
        std::copy( m_trailer.begin() + m_flushed, m_trailer.begin() + m_flushed + n,
                   output.begin() );
        m_flushed += n;
        return n;
    }

private:
    std::string m_trailer;
    std::size_t m_flushed = 0;
};

TEST( FilteringSinkTest, WritesEveryFlushedChunkBeforeEndingTheNextSink ) {
    UpperCaseFilter filter( "-trailer" );
    RecordingSink next;
    FilteringSink sink( filter, next );
    sink.Write( Octets( "abc" ) );
    sink.Write( EmptyOctetRange() );
    sink.End();
    EXPECT_EQ(
        ( std::vector<std::string>{ "write ABC", "write -tr", "write ail", "write er", "end" } ),
        next.calls );
}

TEST( FilteringSinkTest, LongInputGoesThroughTheBufferInPieces ) {
    UpperCaseFilter filter( "" );
    std::string const input( 20000, 'q' );
    std::string const output = FilterToString( filter, Octets( input ) );
    EXPECT_EQ( std::string( 20000, 'Q' ), output );
}

TEST( FilteringSinkTest, EmptyInputGivesOnlyTheFlushedOctets ) {
    UpperCaseFilter filter( "tail" );
    EXPECT_EQ( "tail", FilterToString( filter, EmptyOctetRange() ) );
    UpperCaseFilter again( "ab" );
    EXPECT_EQ( ( std::vector<std::uint8_t>{ 'a', 'b' } ),
               FilterToVector( again, EmptyOctetRange() ) );
}

// Consumes nothing and produces nothing: a broken filter.
class StuckFilter : public OctetFilter {
public:
    std::pair<std::size_t, std::size_t> Filter( Range<std::uint8_t const*>,
                                                Range<std::uint8_t*> ) override {
        return { 0, 0 };
    }

    std::size_t Flush( Range<std::uint8_t*> ) override { return 0; }
};

TEST( FilteringSinkTest, AFilterThatMakesNoProgressFailsItsCheck ) {
    CapturedLog log;
    StuckFilter filter;
    EXPECT_ASSERTION_FAILURE( FilterToString( filter, Octets( "x" ) ),
                              "consumed > 0 || produced > 0" );
}

TEST( FilteringSinkTest, FailuresOfTheNextSinkPassThrough ) {
    UpperCaseFilter filter( "" );
    FailingSink failing;
    FilteringSink sink( filter, failing );
    EXPECT_THROW( sink.Write( Octets( "abc" ) ), FailingSink::Failure );
}

TEST( NullStreamBufTest, StreamAcceptsAndDiscardsEverything ) {
    NullStreamBuf discard;
    std::ostream stream( &discard );
    stream << "text " << 42 << std::string( 10000, 'x' ) << std::endl;
    stream.put( '\xff' );
    EXPECT_TRUE( stream.good() );
}

}  // namespace

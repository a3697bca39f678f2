// XMLBenchmarks.cpp - the XML writer against plain appends, the reader against bare expat, and
// the canonical writer against the XML writer, on documents of about 2 MB.

#include <benchmark/benchmark.h>
#include <expat.h>

#include <map>
#include <string>

#include "Foundation/HTMLEscape.h"
#include "XML/Canonicalize.h"
#include "XML/XMLReader.h"
#include "XML/XMLWriter.h"

namespace {

constexpr int ITEMS = 20000;

std::string Id( int i ) {
    return std::to_string( i );
}

std::string Name( int i ) {
    return "Computer " + std::to_string( i ) + " & \"co\"";
}

void WriteWithWriter( std::string& out ) {
    XMLWriter writer( out, XMLWriter::NO_SIZE_LIMIT );
    writer.StartElement( "items", {} );
    for ( int i = 0; i < ITEMS; ++i ) {
        writer.StartElement( "item", { { "id", Id( i ) }, { "kind", "a'b" } } );
        XMLSave( writer, "name", Name( i ), {} );
        writer.WriteElement( "value", i * 7, {} );
        writer.EndElement();
    }
    writer.EndElement();
}

void WriteWithAppends( std::string& out ) {
    out += "<items>";
    for ( int i = 0; i < ITEMS; ++i ) {
        out += "<item id=\"" + HTMLEscapeString( Id( i ) ) + "\" kind=\"" +
               HTMLEscapeString( "a'b" ) + "\">";
        out += "<name>" + HTMLEscapeString( Name( i ) ) + "</name>\n";
        out += "<value>" + HTMLEscapeString( std::to_string( i * 7 ) ) + "</value>\n";
        out += "</item>\n";
    }
    out += "</items>\n";
}

std::string const& Document() {
    static std::string const document = [] {
        std::string written;
        WriteWithWriter( written );
        std::string appended;
        WriteWithAppends( appended );
        if ( written != appended ) {
            throw std::logic_error( "the two writers disagree" );
        }
        return written;
    }();
    return document;
}

void WriterAppendsBaseline( benchmark::State& state ) {
    for ( auto _ : state ) {
        std::string out;
        WriteWithAppends( out );
        benchmark::DoNotOptimize( out.data() );
    }
    state.SetBytesProcessed( static_cast<int64_t>( state.iterations() * Document().size() ) );
}

void Writer( benchmark::State& state ) {
    for ( auto _ : state ) {
        std::string out;
        WriteWithWriter( out );
        benchmark::DoNotOptimize( out.data() );
    }
    state.SetBytesProcessed( static_cast<int64_t>( state.iterations() * Document().size() ) );
}

void XMLCALL CountStart( void* data, XML_Char const*, XML_Char const** ) {
    ++*static_cast<long*>( data );
}

void XMLCALL IgnoreEnd( void*, XML_Char const* ) {}

void XMLCALL IgnoreText( void*, XML_Char const*, int ) {}

void ReaderBareExpatBaseline( benchmark::State& state ) {
    std::string const& document = Document();
    for ( auto _ : state ) {
        XML_Parser parser = XML_ParserCreate( nullptr );
        long elements = 0;
        XML_SetUserData( parser, &elements );
        XML_SetElementHandler( parser, &CountStart, &IgnoreEnd );
        XML_SetCharacterDataHandler( parser, &IgnoreText );
        if ( XML_Parse( parser, document.data(), static_cast<int>( document.size() ), 1 ) !=
             XML_STATUS_OK ) {
            state.SkipWithError( "parse failed" );
        }
        XML_ParserFree( parser );
        benchmark::DoNotOptimize( elements );
    }
    state.SetBytesProcessed( static_cast<int64_t>( state.iterations() * document.size() ) );
}

void Reader( benchmark::State& state ) {
    std::string const& document = Document();
    for ( auto _ : state ) {
        XMLReader reader( XMLReader::DontUseNamespaces );
        benchmark::DoNotOptimize( reader.Parse( document ).m_children.size() );
    }
    state.SetBytesProcessed( static_cast<int64_t>( state.iterations() * document.size() ) );
}

void Canonicaliser( benchmark::State& state ) {
    XMLReader reader( XMLReader::DontUseNamespaces );
    XMLElement const& root = reader.Parse( Document() );
    for ( auto _ : state ) {
        std::string const canonical = Canonicalize( root, std::string() );
        benchmark::DoNotOptimize( canonical.data() );
    }
    state.SetBytesProcessed( static_cast<int64_t>( state.iterations() * Document().size() ) );
}

void DocumentSize( benchmark::State& state ) {
    for ( auto _ : state ) {
        benchmark::DoNotOptimize( Document().size() );
    }
    state.counters["bytes"] = static_cast<double>( Document().size() );
}

BENCHMARK( DocumentSize );
BENCHMARK( WriterAppendsBaseline )->Unit( benchmark::kMillisecond );
BENCHMARK( Writer )->Unit( benchmark::kMillisecond );
BENCHMARK( ReaderBareExpatBaseline )->Unit( benchmark::kMillisecond );
BENCHMARK( Reader )->Unit( benchmark::kMillisecond );
BENCHMARK( Canonicaliser )->Unit( benchmark::kMillisecond );

}  // namespace

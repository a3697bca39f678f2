// JSONWriterBenchmark.cpp - a 20,000-object document through the writer, against the same
// document built directly as JSON library values and rendered by its compact writer.

#include <benchmark/benchmark.h>
#include <json/value.h>
#include <json/writer.h>

#include <string>

#include "XML/JSONWriter.h"

namespace {

constexpr unsigned OBJECT_COUNT = 20000;

std::string NameOf( unsigned i ) {
    return "computer-" + std::to_string( i ) + ".example.com";
}

// As serialisers write it: a container of named items, each with a few scalar members.
std::string WriteThroughWriter() {
    JSONWriter writer;
    writer.StartContainer( "items" );
    for ( unsigned i = 0; i < OBJECT_COUNT; ++i ) {
        writer.StartObject( "item" );
        JSONSave( writer, "id", i );
        writer.StartObject( "name" );
        JSONSave( writer, NameOf( i ) );
        writer.EndObject();
        JSONSave( writer, "ratio", i / 7.0 );
        writer.EndObject();
    }
    writer.EndContainer();
    return writer.GetString( false );
}

std::string WriteDirectly() {
    Json::Value root( Json::objectValue );
    Json::Value& items = root["items"] = Json::Value( Json::arrayValue );
    for ( unsigned i = 0; i < OBJECT_COUNT; ++i ) {
        Json::Value& item = items.append( Json::Value( Json::objectValue ) )["item"];
        item["id"] = i;
        item["name"] = NameOf( i );
        item["ratio"] = i / 7.0;
    }
    Json::FastWriter writer;
    return writer.write( root );
}

void BM_DirectJsonValueAndFastWriter( benchmark::State& state ) {
    for ( auto _ : state ) {
        benchmark::DoNotOptimize( WriteDirectly() );
    }
    state.SetItemsProcessed( state.iterations() * OBJECT_COUNT );
}

BENCHMARK( BM_DirectJsonValueAndFastWriter )->Unit( benchmark::kMillisecond );

void BM_JSONWriter( benchmark::State& state ) {
    if ( WriteThroughWriter() != WriteDirectly() ) {
        state.SkipWithError( "the two documents differ" );
        return;
    }
    for ( auto _ : state ) {
        benchmark::DoNotOptimize( WriteThroughWriter() );
    }
    state.SetItemsProcessed( state.iterations() * OBJECT_COUNT );
}

BENCHMARK( BM_JSONWriter )->Unit( benchmark::kMillisecond );

}  // namespace

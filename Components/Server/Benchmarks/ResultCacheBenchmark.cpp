// ResultCacheBenchmark.cpp - the result summary over a quarter of a million computers against a
// plain count of distinct rows, and the result-cache file written and read against a bare loop
// of the same delimited records.

#include <benchmark/benchmark.h>

#include <fstream>
#include <map>
#include <set>
#include <vector>

#include "Cryptosystem/Tests/CryptosystemTestSupport.h"
#include "Foundation/RenamingTempFileSink.h"
#include "Foundation/TempFiles.h"
#include "Foundation/UnixFileSink.h"
#include "Network/DelimitedProtobufStream.h"
#include "Protobuf/ResultCacheSerialization.pb.h"
#include "Runtime/Posix/ThreadModel.h"
#include "SOAP/Results/ResultCache.h"
#include "Server/Results/ResultCacheInfo.h"
#include "Server/Results/ResultCacheSerializer.h"
#include "Server/Strings/SQLStringHashes.h"

namespace {

constexpr std::uint32_t kComputers = 250000;
constexpr std::uint32_t kDistinct = 1000;
constexpr std::uint32_t kQuestion = 40;
AbsoluteTime const kNow( 8e8 );

// Four singular columns (kDistinct rows); computer c answers row c % 1000, all within the same age bucket.
ResultCache const& BigCache() {
    static ResultCache const cache = [] {
        ResultCache built;
        built.whatHashVector = { 11, 12, 13, 14 };
        for ( std::uint32_t id = 1; id <= kComputers; ++id ) {
            QueryMessage::SelectResult row;
            std::uint32_t const v = 1000 + id % kDistinct;
            row.pluralFlags = { 0 };
            row.singularResults = { v, v + 1, v + 2, v + 3 };
            row.evaluationTimes = { kNow - TimeDifference( 20 ) };
            row.computerID = id;
            row.answerTime = kNow - TimeDifference( 10 + id % 7 );
            built.mostRecentQIDAndTimeMap[id] = { kQuestion, row.answerTime };
            built.computerToResultMap.emplace_hint( built.computerToResultMap.end(), id,
                                                    std::move( row ) );
        }
        return built;
    }();
    return cache;
}

void BM_NaiveDistinctRowCount( benchmark::State& state ) {
    ResultCache const& cache = BigCache();
    for ( auto _ : state ) {
        std::map<std::vector<std::uint32_t>, int> counts;
        for ( auto const& [id, row] : cache.computerToResultMap ) {
            ++counts[std::vector<std::uint32_t>( row.singularResults.begin(),
                                                 row.singularResults.end() )];
        }
        benchmark::DoNotOptimize( counts );
    }
    state.SetItemsProcessed( state.iterations() * kComputers );
}
BENCHMARK( BM_NaiveDistinctRowCount )->Unit( benchmark::kMillisecond );

// The same count keeping each row's computers, as the summary must hand them back.
void BM_NaiveDistinctRowsWithComputers( benchmark::State& state ) {
    ResultCache const& cache = BigCache();
    for ( auto _ : state ) {
        std::map<std::vector<std::uint32_t>, std::set<std::uint32_t>> rows;
        for ( auto const& [id, row] : cache.computerToResultMap ) {
            rows[std::vector<std::uint32_t>( row.singularResults.begin(), row.singularResults.end() )]
                .insert( id );
        }
        benchmark::DoNotOptimize( rows );
    }
    state.SetItemsProcessed( state.iterations() * kComputers );
}
BENCHMARK( BM_NaiveDistinctRowsWithComputers )->Unit( benchmark::kMillisecond );

void BM_MakeResultCacheInfo( benchmark::State& state ) {
    static Posix::ThreadModel threads;
    SQLStringHashes hashes( threads );
    ResultCache const& cache = BigCache();
    for ( auto _ : state ) {
        std::set<std::uint32_t> questionIDs;
        DistinctResultRows rows;
        ResultCacheInfo const info = MakeResultCacheInfo(
            hashes, kQuestion, 0, ResultCacheInfo::Options(), cache, cache, kNow, {}, questionIDs, rows );
        if ( info.row_count != kDistinct || info.row_count_machines != kComputers ) {
            state.SkipWithError( "wrong counts" );
        }
        benchmark::DoNotOptimize( rows );
    }
    state.SetItemsProcessed( state.iterations() * kComputers );
}
BENCHMARK( BM_MakeResultCacheInfo )->Unit( benchmark::kMillisecond );

// The file benchmarks write into one temporary folder; syncs are left out of the timings unless
// the argument is 1, since a disk's sync time is not the code's.
ScopedTempDir& Folder() {
    static ScopedTempDir* const folder = [] {
        CryptoTest::InstallCryptosystem();
        return new ScopedTempDir();
    }();
    return *folder;
}

int NoSync( int ) {
    return 0;
}

void SetSyncs( bool real ) {
    UnixFileSink::SetSyncForTesting( real ? nullptr : &NoSync );
    RenamingTempFileSink::SetFolderSyncForTesting( real ? nullptr : &NoSync );
}

// The same records a save writes (the recent answers' record, then the rows in records of a
// thousand), built straight from the cache and written and parsed back with the stream classes
// alone; with the argument 1 the read also rebuilds the two maps, as a load must.
void BM_RawDelimitedRecords( benchmark::State& state ) {
    namespace rcs = ResultCacheSerialization;
    ResultCache const& cache = BigCache();
    std::string const path = ( Folder().GetPath() / "raw.bin" ).string();
    for ( auto _ : state ) {
        {
            std::ofstream out( path, std::ios::binary | std::ios::trunc );
            DelimitedProtobufStreamWriter writer( &out );
            rcs::SerializationData record;
            rcs::ResultCacheData& report = *record.mutable_report()->mutable_value();
            record.mutable_report()->set_key( kQuestion );
            for ( auto const& [key, recent] : cache.mostRecentQIDAndTimeMap ) {
                rcs::MostRecentQIDAndTimeEntry& entry = *report.add_mostrecentqidandtimemap();
                entry.set_key( key );
                entry.set_questionid( recent.first );
                entry.set_time( recent.second.Seconds() );
            }
            writer.Write( record );
            record.Clear();
            std::uint32_t inRecord = 0;
            for ( auto const& [id, row] : cache.computerToResultMap ) {
                rcs::ReportMapEntryContinuation& continuation = *record.mutable_reportcontinuation();
                continuation.set_key( kQuestion );
                rcs::SelectResultEntry& entry = *continuation.add_computertoresultmap();
                entry.set_key( id );
                rcs::SelectResultData& data = *entry.mutable_value();
                data.add_pluralflags( row.pluralFlags[0] );
                data.mutable_singularresults()->mutable_results()->Add( row.singularResults.begin(),
                                                                        row.singularResults.end() );
                data.add_evaluationtimes( row.evaluationTimes[0].Seconds() );
                data.set_computerid( row.computerID );
                data.set_answertime( row.answerTime.Seconds() );
                if ( ++inRecord == 1000 ) {
                    writer.Write( record );
                    record.Clear();
                    inRecord = 0;
                }
            }
        }
        std::ifstream in( path, std::ios::binary );
        DelimitedProtobufStreamReader reader( &in );
        rcs::SerializationData record;
        std::size_t entries = 0;
        std::map<std::uint32_t, QueryMessage::SelectResult> rows;
        std::map<std::uint32_t, std::pair<std::uint32_t, AbsoluteTime>> recents;
        while ( reader.Read( &record ) ) {
            entries += std::size_t( record.reportcontinuation().computertoresultmap_size() );
            if ( state.range( 0 ) == 1 ) {
                for ( auto const& entry : record.report().value().mostrecentqidandtimemap() ) {
                    recents.emplace_hint( recents.end(), entry.key(),
                                          std::make_pair( entry.questionid(), AbsoluteTime( entry.time() ) ) );
                }
                for ( auto const& entry : record.reportcontinuation().computertoresultmap() ) {
                    QueryMessage::SelectResult& row =
                        rows.emplace_hint( rows.end(), entry.key(), QueryMessage::SelectResult() )->second;
                    rcs::SelectResultData const& data = entry.value();
                    row.pluralFlags.push_back( std::uint8_t( data.pluralflags( 0 ) ) );
                    row.singularResults.assign( data.singularresults().results().begin(),
                                                data.singularresults().results().end() );
                    row.evaluationTimes.push_back( AbsoluteTime( data.evaluationtimes( 0 ) ) );
                    row.computerID = data.computerid();
                    row.answerTime = AbsoluteTime( data.answertime() );
                }
            }
            record.Clear();
        }
        if ( entries != kComputers ) {
            state.SkipWithError( "wrong count" );
        }
    }
    state.SetItemsProcessed( state.iterations() * kComputers );
}
BENCHMARK( BM_RawDelimitedRecords )->Arg( 0 )->Arg( 1 )->Unit( benchmark::kMillisecond );

void BM_ResultCacheFile( benchmark::State& state ) {
    ResultCache const& cache = BigCache();
    SetSyncs( state.range( 0 ) == 1 );
    ResultCacheSerializer const reader( Folder().GetPath() / "ResultCache3.txt",
                                        Folder().GetPath() / "ResultCache3.txt",
                                        ResultCacheSerializer::Records );
    for ( auto _ : state ) {
        {
            ResultCacheSerializer writer( Folder().GetPath() );
            writer.BeginWrite( "Epoch", {} );
            writer.Write( kQuestion, cache, 1000 );
            writer.WriteEnd();
        }
        std::string epoch;
        ResultCacheMap caches;
        RecentSQIDMap recent;
        reader.Read( epoch, caches, recent );
        if ( caches[kQuestion].computerToResultMap.size() != kComputers ) {
            state.SkipWithError( "wrong count" );
        }
    }
    SetSyncs( true );
    state.SetItemsProcessed( state.iterations() * kComputers );
}
BENCHMARK( BM_ResultCacheFile )->Arg( 0 )->Arg( 1 )->Unit( benchmark::kMillisecond );

}  // namespace

// SelectResultReadersFuzz.cpp - fuzz target of the readers of agents' answer rows: the result
// summary and the merge of flat select results. Rows are built from the bytes with any number of
// flag bytes, values and lists, whatever the columns; the readers must stay within each row and
// count what they skip.

#include <cstddef>
#include <cstdint>
#include <set>

#include "Foundation/Range.h"
#include "Runtime/Posix/ThreadModel.h"
#include "SOAP/Results/ResultCache.h"
#include "Server/Results/FlatSelectResult.h"
#include "Server/Results/ResultCacheInfo.h"
#include "Server/Strings/SQLStringHashes.h"

namespace {

void Require( bool condition ) {
    if ( !condition ) {
        __builtin_trap();
    }
}

class Bytes {
public:
    Bytes( uint8_t const* data, size_t size ) : m_at( data ), m_end( data + size ) {}

    bool Empty() const { return m_at == m_end; }

    std::uint8_t Next() { return m_at == m_end ? 0 : *m_at++; }

private:
    uint8_t const* m_at;
    uint8_t const* m_end;
};

// Small values, so that rows often repeat and hit the reserved hashes 0, 2 and 3.
QueryMessage::SelectResult NextRow( Bytes& bytes, std::uint32_t computerID ) {
    QueryMessage::SelectResult row;
    for ( int n = bytes.Next() % 3; n > 0; --n ) {
        row.pluralFlags.push_back( bytes.Next() );
    }
    for ( int n = bytes.Next() % 5; n > 0; --n ) {
        row.singularResults.push_back( bytes.Next() % 8 );
    }
    for ( int n = bytes.Next() % 4; n > 0; --n ) {
        std::vector<std::uint32_t> list;
        for ( int m = bytes.Next() % 4; m > 0; --m ) {
            list.push_back( bytes.Next() % 8 );
        }
        row.pluralResults.push_back( list );
    }
    for ( int n = bytes.Next() % 4; n > 0; --n ) {
        row.perColumnAnswerTimes.push_back( AbsoluteTime( bytes.Next() ) );
    }
    row.computerID = computerID;
    row.answerTime = AbsoluteTime( bytes.Next() * 100.0 );
    return row;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput( uint8_t const* data, size_t size ) {
    static Posix::ThreadModel threads;
    SQLStringHashes hashes( threads );
    hashes.SetErrorFlagForTesting( EventID{ 1, 4 }, true );
    hashes.SetErrorFlagForTesting( EventID{ 1, 5 }, false );

    Bytes bytes( data, size );
    std::uint8_t const shape = bytes.Next();
    ResultCache cache;
    std::size_t const columns = shape % 5;
    for ( std::size_t i = 0; i < columns; ++i ) {
        cache.whatHashVector.push_back( bytes.Next() % 2 == 0 ? 1 : 0x6ad683ff );
    }
    ResultCache other;
    other.whatHashVector = { 1, 0x6ad683ff, 7 };
    for ( std::uint32_t id = 1; !bytes.Empty() && id < 64; ++id ) {
        cache.computerToResultMap[id] = NextRow( bytes, id );
        cache.mostRecentQIDAndTimeMap[id] = { 40, AbsoluteTime( 0 ) };
        other.computerToResultMap[id] = NextRow( bytes, id );
    }

    ResultCacheInfo::Options options;
    std::uint8_t const flags = bytes.Next();
    options.excludeErrorRows = flags & 1;
    options.excludeNoResultRows = flags & 2;
    options.statusColumnOnly = flags & 4;
    options.actionID = flags & 8 ? 9 : 0;
    std::set<std::uint32_t> questionIDs;
    DistinctResultRows rows;
    ResultCacheInfo const info = MakeResultCacheInfo( hashes, 40, flags & 16 ? 41 : 0, options,
                                                      cache, other, AbsoluteTime( 1e5 ), {},
                                                      questionIDs, rows );
    Require( info.row_count == rows.size() );
    std::size_t computers = 0;
    for ( auto const& [row, ids] : rows ) {
        computers += ids.size();
    }
    Require( info.row_count_machines == computers );
    Require( computers + info.malformed_row_count <= cache.computerToResultMap.size() );

    FlatSelectResult::MergeComputerToResultMap( cache.whatHashVector, other.whatHashVector,
                                                cache.computerToResultMap,
                                                other.computerToResultMap );
    FlatSelectResult::MergeComputerToResultMap( other.whatHashVector, cache.whatHashVector,
                                                other.computerToResultMap,
                                                cache.computerToResultMap );
    return 0;
}

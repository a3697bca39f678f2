// DownloadHashTreeTest.cpp - depths, part splits and hash trees over real and sparse files, with
// golden digests of a two-chunk file.

#include "Download/DownloadHashTree.h"

#include <limits>

#include "Download/DownloadProtocol.h"
#include "Download/Tests/DownloadTestFolder.h"
#include "Foundation/Hex.h"
#include "TestSupport/AssertionMatchers.h"

namespace {

using Sizes = std::vector<std::uint64_t>;
std::uint64_t const kLargest = std::numeric_limits<std::uint64_t>::max();

class DownloadHashTreeTest : public DownloadTestFolder {};

std::string Hex( DownloadChunkID const& id ) {
    return HexEncode( id.AsRange() );
}

}  // namespace

TEST( DownloadDepthInfoTest, DepthsAroundEveryBoundary ) {
    struct Case {
        std::uint64_t size;
        unsigned depth;
        std::uint64_t minimum;
        std::uint64_t maximum;
    } const cases[] = {
        { 0, 0, 0, 65024 },
        { 65024, 0, 0, 65024 },
        { 65025, 1, 65024, 65024000 },
        { 65024000, 1, 65024, 65024000 },
        { 65024001, 2, 65024000, 65024000000 },
        { 1000000000, 2, 65024000, 65024000000 },
        { 65024000000001, 4, 65024000000000, 65024000000000000 },
        // The multiplication saturates: depth 5 covers every size.
        { kLargest, 5, 65024000000000000, kLargest },
    };

    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.size );
        DownloadDepthInfo const depth = BestDownloadDepthForSize( c.size );
        EXPECT_EQ( depth.Depth(), c.depth );
        EXPECT_EQ( depth.MinimumSize(), c.minimum );
        EXPECT_EQ( depth.MaximumSize(), c.maximum );
    }

    DownloadDepthInfo top = BestDownloadDepthForSize( kLargest );
    ++top;
    EXPECT_EQ( top.Depth(), 6u );
    EXPECT_EQ( top.MaximumSize(), kLargest );

    DownloadDepthInfo one = BestDownloadDepthForSize( 65025 );
    --one;
    EXPECT_EQ( one, DownloadDepthInfo() );
    EXPECT_EQ( one.MinimumSize(), 0u );
    EXPECT_EQ( one.MaximumSize(), 65024u );
}

TEST( DownloadDepthInfoTest, PartsOfASection ) {
    DownloadDepthInfo const depth1 = BestDownloadDepthForSize( 65025 );
    EXPECT_EQ( BestNumberOfParts( { 0, 65025 }, depth1 ), 2u );
    EXPECT_EQ( BestNumberOfParts( { 0, 65024000 }, depth1 ), 1000u );
    EXPECT_ASSERTION_FAILURE( BestNumberOfParts( { 0, 10 }, DownloadDepthInfo() ),
                              "depth.Depth() > 0" );

    std::vector<Interval<std::uint64_t>> parts;
    DownloadPartIterator const end = DownloadPartIterator::End( { 100, 110 }, 3 );
    for ( DownloadPartIterator it = DownloadPartIterator::Begin( { 100, 110 }, 3 ); !( it == end );
          ++it ) {
        parts.push_back( it.Part() );
    }
    EXPECT_EQ( parts, ( std::vector<Interval<std::uint64_t>>{
                          { 100, 103 }, { 103, 106 }, { 106, 110 } } ) );
}

TEST( DownloadDepthInfoTest, PlaneSizesForDataSizes ) {
    struct Case {
        std::uint64_t size;
        Sizes planes;
    } const cases[] = {
        { 0, { 0 } },
        { 65024, { 65024 } },
        { 65025, { 65025, 132 } },
        { 65024000, { 65024000, 65002 } },
        { 65024001, { 65024001, 65069, 132 } },
        // 16 sections of 962 data chunks each.
        { 1000000000, { 1000000000, 1000512, 1042 } },
        // 284 sections at the top.
        { kLargest, {} },
    };

    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.size );
        Sizes const planes = ExpectedPlaneSizes( c.size );
        if ( c.size != kLargest ) {
            EXPECT_EQ( planes, c.planes );
            continue;
        }
        ASSERT_EQ( planes.size(), 6u );
        EXPECT_EQ( planes[0], kLargest );
        EXPECT_EQ( planes[5], 2u + 65u * 284u );
        // Every data chunk costs 65 bytes in plane 1, and each plane is smaller than the last.
        EXPECT_GE( planes[1], kLargest / 65024 * 65 );
        for ( std::size_t i = 2; i < planes.size(); ++i ) {
            EXPECT_LT( planes[i], planes[i - 1] );
        }
    }
}

TEST_F( DownloadHashTreeTest, TheEmptyFile ) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    DownloadHashTree const tree(
        m_cache, WriteFile( "empty", {} ),
        [&]( std::uint64_t done, std::uint64_t total ) { calls.emplace_back( done, total ); } );
    EXPECT_EQ( calls, ( std::vector<std::pair<std::uint64_t, std::uint64_t>>{ { 0, 0 } } ) );
    ASSERT_EQ( tree.Planes().size(), 1u );
    ASSERT_EQ( tree.Planes()[0].Chunks().size(), 1u );

    DownloadIdentifier const id = tree.CreateDownloadIdentifier();
    EXPECT_EQ( id.Name(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855" );
    EXPECT_EQ( id.HashName(), "SHA-512" );
    EXPECT_EQ( Hex( id.RootChunkID() ),
               "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8"
               "318d2877eec2f63b931bd47417a81a538327af927da3e" );
    EXPECT_EQ( id.PlaneSizes(), Sizes{ 0 } );
    EXPECT_EQ( MakeDownloadFilePath( "/d", id, 0 ).string(),
               "/d/vhN1c18d3wOsCVeh-aa-"
               "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855" );
}

// Golden digests, made apart from this system, of the file whose byte i is i % 251.
TEST_F( DownloadHashTreeTest, ATwoChunkFileByteForByte ) {
    Bytes const data = Pattern( 65025 );
    std::vector<std::uint64_t> done;
    DownloadHashTree const tree( m_cache, WriteFile( "two", data ),
                                 [&]( std::uint64_t bytes, std::uint64_t total ) {
                                     EXPECT_EQ( total, 65025u );
                                     done.push_back( bytes );
                                 } );
    EXPECT_EQ( done, ( Sizes{ 32512, 65025 } ) );

    ASSERT_EQ( tree.Planes().size(), 2u );
    std::vector<DownloadHashTree::Chunk> const& chunks = tree.Planes()[0].Chunks();
    ASSERT_EQ( chunks.size(), 2u );
    EXPECT_EQ( chunks[0].RangeInDataFile(), ( Interval<std::uint64_t>{ 0, 32512 } ) );
    EXPECT_EQ( chunks[1].RangeInDataFile(), ( Interval<std::uint64_t>{ 32512, 65025 } ) );
    for ( DownloadHashTree::Chunk const& chunk : chunks ) {
        EXPECT_EQ( chunk.RangeInPlane(), chunk.RangeInDataFile() );
    }
    EXPECT_EQ( Hex( chunks[0].ChunkID() ).substr( 0, 16 ), "5d70b8cd0a1846a4" );
    EXPECT_EQ( Hex( chunks[1].ChunkID() ).substr( 0, 16 ), "ef50bd7032236ccd" );

    // The map: a 16-bit count, then each ID as a length byte and its 64 bytes.
    std::vector<DownloadChunkID> const map = tree.CreateChunkMap( 1, { 0, 65025 } );
    EXPECT_EQ( map, ( std::vector<DownloadChunkID>{ chunks[0].ChunkID(), chunks[1].ChunkID() } ) );
    Bytes mapBytes{ 0, 2, 64 };
    mapBytes.insert( mapBytes.end(), chunks[0].ChunkID().Bytes().begin(),
                     chunks[0].ChunkID().Bytes().end() );
    mapBytes.push_back( 64 );
    mapBytes.insert( mapBytes.end(), chunks[1].ChunkID().Bytes().begin(),
                     chunks[1].ChunkID().Bytes().end() );
    EXPECT_EQ( mapBytes.size(), 132u );
    EXPECT_EQ( tree.Planes()[1].Chunks()[0].ChunkID(), Digest( mapBytes ) );

    DownloadIdentifier const id = tree.CreateDownloadIdentifier();
    EXPECT_EQ( id.Name(), "3c21900c64f1d6dec8c2c53f5bed1f4927909ee958763d8252d19f91fff14524" );
    EXPECT_EQ( Hex( id.RootChunkID() ),
               "49344999ab20dd359b063d9fe1b24ca76bf23030482c8ac2d3f5d5d3cdd50a794b9292babc5302a8dae"
               "cd431093ad7978e321fda3389618f25a9b33d0126f82a" );
    EXPECT_EQ( id.RootChunkID().Name(), "VAVXPG" );
    EXPECT_EQ( id.PlaneSizes(), ( Sizes{ 65025, 132 } ) );
    std::string const suffix = "-" + id.Name();
    EXPECT_EQ( MakeDownloadFilePath( "/d", id, 0 ).string(), "/d/l0lDVGJ1Fg9JN2oR-ba" + suffix );
    EXPECT_EQ( MakeDownloadFilePath( "/d", id, 1 ).string(), "/d/l0lDVGJ1Fg9JN2oR-bb" + suffix );

    // A range that does not fall on the chunks below.
    EXPECT_ASSERTION_FAILURE( tree.CreateChunkMap( 1, { 1, 65025 } ),
                              "b->RangeInDataFile().start == range.start" );
    EXPECT_ASSERTION_FAILURE( tree.CreateChunkMap( 1, { 0, 65000 } ),
                              "( e - 1 )->RangeInDataFile().end == range.end" );
    EXPECT_ASSERTION_FAILURE( tree.CreateChunkMap( 2, { 0, 65025 } ), "depth < planes.size()" );

    // The same content elsewhere gives the same names.
    DownloadHashTree const copy( m_cache, WriteFile( "copy", data ),
                                 DownloadHashTree::NoProgressFunctor() );
    EXPECT_EQ( copy.CreateDownloadIdentifier(), id );
}

// Trees of large sparse files have the sizes computed without a file, and tile their planes.
TEST_F( DownloadHashTreeTest, LargeFilesTileEveryPlane ) {
    for ( std::uint64_t size : { 65024ull, 65024000ull, 65024001ull } ) {
        SCOPED_TRACE( size );
        std::uint64_t last = 0;
        DownloadHashTree const tree( m_cache, SparseFile( "sparse", size ),
                                     [&]( std::uint64_t done, std::uint64_t total ) {
                                         EXPECT_GT( done, last );
                                         EXPECT_EQ( total, size );
                                         last = done;
                                     } );
        EXPECT_EQ( last, size );
        DownloadIdentifier const id = tree.CreateDownloadIdentifier();
        EXPECT_EQ( id.PlaneSizes(), ExpectedPlaneSizes( size ) );
        for ( DownloadHashTree::Plane const& plane : tree.Planes() ) {
            std::uint64_t data = 0, own = 0;
            for ( DownloadHashTree::Chunk const& chunk : plane.Chunks() ) {
                EXPECT_EQ( chunk.RangeInDataFile().start, data );
                EXPECT_EQ( chunk.RangeInPlane().start, own );
                data = chunk.RangeInDataFile().end;
                own = chunk.RangeInPlane().end;
            }
            EXPECT_EQ( data, size );
            EXPECT_EQ( own, plane.Size() );
        }
        if ( size == 65024001 ) {
            std::vector<DownloadHashTree::Chunk> const& sections = tree.Planes()[1].Chunks();
            ASSERT_EQ( sections.size(), 2u );
            EXPECT_EQ( sections[0].RangeInDataFile(), ( Interval<std::uint64_t>{ 0, 32512000 } ) );
            EXPECT_EQ( sections[1].RangeInPlane(), ( Interval<std::uint64_t>{ 32502, 65069 } ) );
            EXPECT_EQ( tree.CreateChunkMap( 2, { 0, size } ).size(), 2u );
            EXPECT_EQ( tree.CreateChunkMap( 1, sections[1].RangeInDataFile() ).size(), 501u );
        }
        m_cache.CloseAll();
    }
}

TEST_F( DownloadHashTreeTest, AMissingFileBuildsNothing ) {
    EXPECT_THROW(
        DownloadHashTree( m_cache, m_folder / "missing", DownloadHashTree::NoProgressFunctor() ),
        boost::filesystem::filesystem_error );
    EXPECT_THROW( DownloadHashTree( m_cache, WriteFile( "one", Pattern( 10 ) ), nullptr ),
                  std::bad_function_call );
}

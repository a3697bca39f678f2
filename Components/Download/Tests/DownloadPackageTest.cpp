// DownloadPackageTest.cpp - package files: names, contents, hand-over and failures.

#include "Download/DownloadPackage.h"

#include "Download/DownloadProtocol.h"
#include "Download/Tests/DownloadTestFolder.h"
#include "Runtime/Pseudorandomizer.h"

namespace fs = boost::filesystem;

namespace {

class DownloadPackageTest : public DownloadTestFolder {
protected:
    DownloadPackageTest() : m_out( m_folder / "out" ) {
        fs::create_directories( m_out );
        m_random.Reset( 7 );
    }

    std::vector<std::string> OutNames() const {
        std::vector<std::string> names;
        for ( fs::directory_entry const& entry : fs::directory_iterator( m_out ) ) {
            names.push_back( entry.path().filename().string() );
        }
        std::sort( names.begin(), names.end() );
        return names;
    }

    fs::path m_out;
    Pseudorandomizer m_random;
};

}  // namespace

TEST_F( DownloadPackageTest, OnePlaneAndTwoPlanePackages ) {
    {
        DownloadPackage const small( m_cache, m_random, m_out,
                                     WriteFile( "small", Pattern( 65024 ) ),
                                     DownloadHashTree::NoProgressFunctor() );
        ASSERT_EQ( small.Files().size(), 1u );
        std::string const name = small.Files()[0].filename().string();
        EXPECT_EQ( name.substr( 0, 8 ), "package-" );
        for ( char c : name.substr( 8, 8 ) ) {
            EXPECT_TRUE( c >= 'A' && c <= 'Z' ) << name;
        }
        EXPECT_EQ( name.substr( 16 ), "-a-" + small.Identifier().Name() );
        EXPECT_EQ( ReadAll( small.Files()[0] ), Pattern( 65024 ) );
    }
    // Destroyed without a hand-over: its files are gone.
    EXPECT_TRUE( OutNames().empty() );

    DownloadPackage const two( m_cache, m_random, m_out, WriteFile( "two", Pattern( 65025 ) ),
                               DownloadHashTree::NoProgressFunctor() );
    ASSERT_EQ( two.Files().size(), 2u );
    std::string const data = two.Files()[0].filename().string();
    std::string const map = two.Files()[1].filename().string();
    EXPECT_EQ( data.substr( 0, 17 ), map.substr( 0, 17 ) );
    EXPECT_EQ( data.substr( 17 ), "a-" + two.Identifier().Name() );
    EXPECT_EQ( map.substr( 17 ), "b-" + two.Identifier().Name() );
    EXPECT_EQ( ReadAll( two.Files()[0] ), Pattern( 65025 ) );

    Bytes const mapBytes = ReadAll( two.Files()[1] );
    EXPECT_EQ( mapBytes.size(), 132u );
    std::vector<DownloadChunkID> ids;
    FieldOperator<DownloadProtocol, std::vector<DownloadChunkID>>::Read( AllAsArray( mapBytes ),
                                                                         DownloadProtocol(), ids );
    EXPECT_EQ( ids, two.HashTree().CreateChunkMap( 1, { 0, 65025 } ) );
    EXPECT_EQ( Digest( mapBytes ), two.Identifier().RootChunkID() );

    // Eight fresh draws for the next package over the same file.
    DownloadPackage const again( m_cache, m_random, m_out, WriteFile( "two", Pattern( 65025 ) ),
                                 DownloadHashTree::NoProgressFunctor() );
    EXPECT_NE( again.Files()[0].filename().string().substr( 8, 8 ), data.substr( 8, 8 ) );
    EXPECT_EQ( again.Identifier(), two.Identifier() );
}

TEST_F( DownloadPackageTest, MapFilesOfThreePlanes ) {
    DownloadPackage const package( m_cache, m_random, m_out, SparseFile( "big", 65024001 ),
                                   DownloadHashTree::NoProgressFunctor() );
    ASSERT_EQ( package.Files().size(), 3u );
    EXPECT_EQ( fs::file_size( package.Files()[0] ), 65024001u );
    Bytes const depth1 = ReadAll( package.Files()[1] );
    EXPECT_EQ( depth1.size(), 65069u );
    EXPECT_EQ( fs::file_size( package.Files()[2] ), 132u );
    // The second map chunk of depth 1 starts at byte 32,502 and hashes to its ID.
    DownloadHashTree::Chunk const& second = package.HashTree().Planes()[1].Chunks()[1];
    EXPECT_EQ( second.RangeInPlane().start, 32502u );
    EXPECT_EQ( Digest( Bytes( depth1.begin() + 32502, depth1.end() ) ), second.ChunkID() );
}

TEST_F( DownloadPackageTest, HandOverAndRemoval ) {
    std::vector<fs::path> moved;
    {
        DownloadPackage package( m_cache, m_random, m_out, WriteFile( "two", Pattern( 65025 ) ),
                                 DownloadHashTree::NoProgressFunctor() );
        for ( fs::path const& file : package.Files() ) {
            moved.push_back( m_folder / file.filename() );
            fs::rename( file, moved.back() );
        }
        package.Clear();
        EXPECT_TRUE( package.Files().empty() );
        EXPECT_EQ( package.Identifier(), DownloadIdentifier() );
        EXPECT_TRUE( package.HashTree().Planes().empty() );
    }
    for ( fs::path const& file : moved ) {
        EXPECT_TRUE( fs::exists( file ) ) << file;
    }

    // Files already moved away are skipped.
    DownloadPackage package( m_cache, m_random, m_out, WriteFile( "two", Pattern( 65025 ) ),
                             DownloadHashTree::NoProgressFunctor() );
    fs::rename( package.Files()[1], m_folder / "elsewhere" );
    package.RemoveFiles();
    EXPECT_TRUE( package.Files().empty() );
    EXPECT_TRUE( OutNames().empty() );
    EXPECT_TRUE( fs::exists( m_folder / "elsewhere" ) );
}

TEST_F( DownloadPackageTest, AFailedCopyLeavesNoFileOfItsOwn ) {
    fs::path const data = WriteFile( "two", Pattern( 65025 ) );
    std::string taken;
    m_random.Reset( 3 );
    {
        DownloadPackage const first( m_cache, m_random, m_out, data,
                                     DownloadHashTree::NoProgressFunctor() );
        taken = first.Files()[0].filename().string();
    }
    // The same draws name the same copy, which is now someone else's file.
    WriteFile( "out/" + taken, Pattern( 5 ) );
    m_random.Reset( 3 );
    EXPECT_THROW(
        DownloadPackage( m_cache, m_random, m_out, data, DownloadHashTree::NoProgressFunctor() ),
        fs::filesystem_error );
    EXPECT_EQ( OutNames(), std::vector<std::string>{ taken } );
    EXPECT_EQ( ReadAll( m_out / taken ), Pattern( 5 ) );

    EXPECT_THROW( DownloadPackage( m_cache, m_random, m_out, m_folder / "missing",
                                   DownloadHashTree::NoProgressFunctor() ),
                  fs::filesystem_error );
}

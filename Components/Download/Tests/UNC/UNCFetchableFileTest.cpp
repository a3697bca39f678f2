// UNCFetchableFileTest.cpp - UNC sources copied and zipped with progress. On this platform a UNC
// text is a relative path with backslashes, so every test runs in a temporary working folder; the
// binary is separate because the working folder belongs to the whole process.

#include "Download/UNCFetchableFile.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Cryptosystem/Tests/ScopedDataProtection.h"
#include "Download/ProgressFile.h"
#include "Download/Tests/FetchTestServers.h"
#include "Foundation/StringUtilities.h"
#include "TestSupport/CapturedLog.h"

namespace {

// Keeps the counters of every store instead of writing them.
class RecordingProgressFile : public ProgressFile {
public:
    using ProgressFile::ProgressFile;

    void store() override { stores.emplace_back( m_data.bytesTotal, m_data.bytesRead ); }

    std::vector<std::pair<std::uint64_t, std::uint64_t>> stores;
};

void Write( std::string const& path, std::size_t size ) {
    std::ofstream out( path, std::ios::binary );
    for ( std::size_t i = 0; i < size; ++i ) {
        out.put( static_cast<char>( i * 7 ) );
    }
}

class UNCFetchableFileTest : public ::testing::Test {
protected:
    UNCFetchableFileTest() : m_previous( std::filesystem::current_path() ) {
        std::filesystem::current_path( m_folder.Path() );
    }

    ~UNCFetchableFileTest() override { std::filesystem::current_path( m_previous ); }

    ScopedDataProtection m_protection;
    FetchTestFolder m_folder;
    std::filesystem::path m_previous;
};

}  // namespace

TEST_F( UNCFetchableFileTest, SourceIsDecodedLowerCasedWithBackslashes ) {
    CapturedLog log;
    UNCFetchableFile file( "//SRV/Share/Pkg%20File.BIN", "dest", true );
    EXPECT_EQ( file.GetSource(), "\\\\srv\\share\\pkg file.bin" );
    EXPECT_TRUE( log.Contains( "UNC path: \\\\srv\\share\\pkg file.bin" ) );
    EXPECT_THROW( UNCFetchableFile( "/x/y", "dest", true ), Assertions::AssertionFailure );
}

TEST_F( UNCFetchableFileTest, FileIsCopiedInReadsWithAStoreEach ) {
    Write( "\\\\srv\\share\\pkg.bin", 40000 );
    UNCFetchableFile file( "\\\\SRV\\share\\pkg.bin", "copy.bin", true );
    EXPECT_NE( file.SourceLastModifiedTime(), AbsoluteTime() );
    RecordingProgressFile progress( "progress_1", "" );
    ASSERT_TRUE( file.Fetch( progress ) );
    using Counters = std::pair<std::uint64_t, std::uint64_t>;
    EXPECT_EQ( progress.stores,
               ( std::vector<Counters>{
                   { 40000, 0 }, { 40000, 16384 }, { 40000, 32768 }, { 40000, 40000 } } ) );
    EXPECT_EQ( FileToString( std::string( "copy.bin" ) ),
               FileToString( std::string( "\\\\srv\\share\\pkg.bin" ) ) );

    // An empty source still gets its one pass.
    Write( "\\\\srv\\share\\empty.bin", 0 );
    UNCFetchableFile empty( "\\\\srv\\share\\empty.bin", "empty.copy", true );
    RecordingProgressFile emptyProgress( "progress_2", "" );
    EXPECT_TRUE( empty.Fetch( emptyProgress ) );
    EXPECT_EQ( emptyProgress.stores.size(), 2u );
    EXPECT_TRUE( std::filesystem::exists( "empty.copy" ) );
}

TEST_F( UNCFetchableFileTest, MissingSourceIsRefused ) {
    CapturedLog log;
    UNCFetchableFile file( "\\\\srv\\share\\none.bin", "copy.bin", true );
    EXPECT_EQ( file.SourceLastModifiedTime(), AbsoluteTime() );
    RecordingProgressFile progress( "progress_3", "" );
    EXPECT_FALSE( file.Fetch( progress ) );
    EXPECT_TRUE(
        log.Contains( "Cannot open share file \\\\srv\\share\\none.bin - check permissions "
                      "for Korvel Service Account and/or existence of file" ) );
    EXPECT_TRUE( progress.stores.empty() );
}

TEST_F( UNCFetchableFileTest, FolderIsZippedWithProgressAtStartAndEnd ) {
    std::filesystem::create_directories( "\\\\srv\\share\\folder/sub" );
    Write( "\\\\srv\\share\\folder/a.bin", 3000 );
    Write( "\\\\srv\\share\\folder/sub/b.bin", 5000 );
    for ( bool counted : { true, false } ) {
        SCOPED_TRACE( counted );
        UNCFetchableFile file( "//srv/share/folder", "folder.zip", counted );
        RecordingProgressFile progress( "progress_4", "" );
        ASSERT_TRUE( file.Fetch( progress ) );
        auto size = std::filesystem::file_size( "folder.zip" );
        using Counters = std::pair<std::uint64_t, std::uint64_t>;
        EXPECT_EQ( progress.stores,
                   ( std::vector<Counters>{ { counted ? 8000 : 0, 0 }, { size, size } } ) );
    }
}

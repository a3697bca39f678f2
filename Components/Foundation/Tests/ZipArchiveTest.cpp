// ZipArchiveTest.cpp - packing files and folder trees, unpacking them, and what unpacking refuses.

#include "Foundation/ZipArchive.h"

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "Foundation/Tests/TempFolderFixture.h"

namespace fs = boost::filesystem;

namespace {

// Sets the time zone for the scope; zip entry times are local times.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone( char const* zone ) {
        if ( char const* old = getenv( "TZ" ) ) {
            m_old = old;
            m_hadOld = true;
        }
        setenv( "TZ", zone, 1 );
        tzset();
    }

    ~ScopedTimeZone() {
        if ( m_hadOld ) {
            setenv( "TZ", m_old.c_str(), 1 );
        } else {
            unsetenv( "TZ" );
        }
        tzset();
    }

private:
    std::string m_old;
    bool m_hadOld = false;
};

// The free space UnzipFile sees.
unsigned long g_availableSpace = 0;

unsigned long FixedSpace( fs::path const& ) {
    return g_availableSpace;
}

class ZipArchiveTest : public TempFolderTest {
protected:
    ~ZipArchiveTest() override { SetDiskSpaceQueryForTesting( nullptr ); }

    static void Write( std::string const& path, std::string const& content ) {
        fs::create_directories( fs::path( path ).parent_path() );
        std::ofstream( path, std::ios::binary ) << content;
    }

    static std::string Read( std::string const& path ) {
        std::ifstream stream( path, std::ios::binary );
        return std::string( std::istreambuf_iterator<char>( stream ),
                            std::istreambuf_iterator<char>() );
    }

    // Zips the source and returns the entry names with the bytes reported for each.
    std::map<std::string, unsigned long> Zip( std::string const& zip, std::string const& source ) {
        std::map<std::string, unsigned long> reported;
        ZipFile( zip, source,
                 [&]( std::string const& path, std::string const& name, unsigned long bytes ) {
                     EXPECT_EQ( fs::path( name ).filename(), fs::path( path ).filename() );
                     reported[name] += bytes;
                 } );
        return reported;
    }

    // Every file below the folder, by path relative to it, with its content.
    static std::map<std::string, std::string> Tree( std::string const& folder ) {
        std::map<std::string, std::string> files;
        for ( fs::recursive_directory_iterator it( folder ), end; it != end; ++it ) {
            if ( fs::is_regular_file( it->status() ) ) {
                files[it->path().string().substr( folder.size() + 1 )] =
                    Read( it->path().string() );
            }
        }
        return files;
    }

    static std::string Bytes( std::size_t n ) {
        std::string bytes( n, '\0' );
        for ( std::size_t i = 0; i < n; ++i ) {
            bytes[i] = static_cast<char>( ( i * 131 ) >> 3 );
        }
        return bytes;
    }
};

// Rewrites bytes of an archive in place.
class ArchiveBytes {
public:
    explicit ArchiveBytes( std::string const& path ) : m_path( path ) {
        std::ifstream stream( path, std::ios::binary );
        m_bytes.assign( std::istreambuf_iterator<char>( stream ),
                        std::istreambuf_iterator<char>() );
    }

    ~ArchiveBytes() { std::ofstream( m_path, std::ios::binary ) << m_bytes; }

    // Every occurrence, in the local header and in the central directory alike.
    void ReplaceAll( std::string const& from, std::string const& to ) {
        for ( std::size_t at = m_bytes.find( from ); at != std::string::npos;
              at = m_bytes.find( from, at ) ) {
            m_bytes.replace( at, from.size(), to );
        }
    }

    std::size_t Find( std::string const& signature ) const { return m_bytes.find( signature ); }

    char& operator[]( std::size_t i ) { return m_bytes[i]; }

    std::size_t LocalDataOffset() const {
        auto const u16 = [&]( std::size_t i ) {
            return static_cast<unsigned char>( m_bytes[i] ) |
                   static_cast<unsigned char>( m_bytes[i + 1] ) << 8;
        };
        return 30u + u16( 26 ) + u16( 28 );
    }

private:
    std::string m_path;
    std::string m_bytes;
};

TEST_F( ZipArchiveTest, AFileIsStoredUnderItsFileName ) {
    std::string const source = PathOf( "x/y/report.txt" );
    std::string const content = Bytes( 3 * 8192 + 5 );
    Write( source, content );
    std::string const zip = PathOf( "report.zip" );

    std::map<std::string, unsigned long> const expected{ { "report.txt", content.size() } };
    EXPECT_EQ( expected, Zip( zip, source ) );
    EXPECT_EQ( content.size(), CountZippableFileSize( source ) );
    EXPECT_EQ( content.size(), GetUnzippedSize( zip ) );

    UnzipFile( zip, PathOf( "out" ) );
    std::map<std::string, std::string> const tree{ { "report.txt", content } };
    EXPECT_EQ( tree, Tree( PathOf( "out" ) ) );
}

TEST_F( ZipArchiveTest, AFolderIsStoredFromItsParentsName ) {
    std::string const content = Bytes( 20000 );
    Write( PathOf( "src/tree/a.txt" ), "alpha" );
    Write( PathOf( "src/tree/sub/b.bin" ), content );
    Write( PathOf( "src/tree/empty.txt" ), "" );
    fs::create_directories( PathOf( "src/tree/no-files" ) );
    std::string const zip = PathOf( "tree.zip" );

    // An empty file is an entry but never reported as progress.
    std::map<std::string, unsigned long> const reported{
        { "src/tree/a.txt", 5 },
        { "src/tree/sub/b.bin", content.size() },
    };
    EXPECT_EQ( reported, Zip( zip, PathOf( "src/tree" ) ) );
    EXPECT_EQ( 5 + content.size(), CountZippableFileSize( PathOf( "src/tree" ) ) );

    UnzipFile( zip, PathOf( "out/deeper" ) );
    std::map<std::string, std::string> const tree{
        { "src/tree/a.txt", "alpha" },
        { "src/tree/empty.txt", "" },
        { "src/tree/sub/b.bin", content },
    };
    EXPECT_EQ( tree, Tree( PathOf( "out/deeper" ) ) );
    EXPECT_FALSE( fs::exists( PathOf( "out/deeper/src/tree/no-files" ) ) );

    // With a trailing separator the folder is its own parent, so names start at its own name.
    std::map<std::string, unsigned long> const fromItself{
        { "tree/a.txt", 5 },
        { "tree/sub/b.bin", content.size() },
    };
    EXPECT_EQ( fromItself, Zip( zip, PathOf( "src/tree/" ) ) );
}

TEST_F( ZipArchiveTest, AnEmptyFolderGivesAnEmptyArchive ) {
    fs::create_directories( PathOf( "a/empty" ) );
    std::string const zip = PathOf( "empty.zip" );
    EXPECT_TRUE( Zip( zip, PathOf( "a/empty" ) ).empty() );
    EXPECT_EQ( 22u, fs::file_size( zip ) );  // the end record alone
    EXPECT_EQ( 0u, GetUnzippedSize( zip ) );
    UnzipFile( zip, PathOf( "out" ) );
    EXPECT_FALSE( fs::exists( PathOf( "out" ) ) );

    // Anything else that is not an archive still fails to open.
    Write( PathOf( "junk.zip" ), "PK\x05\x06 but not an archive" );
    EXPECT_THROW( GetUnzippedSize( PathOf( "junk.zip" ) ), FailedToOpenZipFile );
    EXPECT_THROW( UnzipFile( PathOf( "missing.zip" ), PathOf( "out" ) ), FailedToOpenZipFile );
}

TEST_F( ZipArchiveTest, SourcesThatCannotBePacked ) {
    std::string const zip = PathOf( "a.zip" );
    EXPECT_THROW( ZipFile( zip, "/", nullptr ), FailedToOpenZipFile );
    EXPECT_THROW( ZipFile( zip, PathOf( "missing" ), nullptr ), FailedToOpenZipFile );
    EXPECT_THROW( ZipFile( PathOf( "missing/a.zip" ), PathOf( "." ), nullptr ),
                  FailedToCreateZipFile );
    // An archive path that is a link is not followed: the link's target keeps its content.
    Write( PathOf( "target" ), "kept" );
    fs::create_symlink( PathOf( "target" ), PathOf( "link.zip" ) );
    EXPECT_THROW( ZipFile( PathOf( "link.zip" ), PathOf( "target" ), nullptr ),
                  FailedToCreateZipFile );
    EXPECT_EQ( "kept", Read( PathOf( "target" ) ) );
    // A folder directly below the root has no grandparent to name entries from.
    std::string const top = "/" + fs::path( Folder() ).relative_path().begin()->string();
    try {
        ZipFile( zip, top, nullptr );
        FAIL() << "no exception";
    } catch ( DetailedException const& e ) {
        EXPECT_EQ( std::string( "Expected two parent folders" ), e.what() );
    }
    EXPECT_THROW( GetRelativePathPrefixForZipFile( "a" ), DetailedException );
    EXPECT_EQ( 2u, GetRelativePathPrefixForZipFile( "/a/b/c" ) );
    EXPECT_EQ( "b/c/d/e.txt", GetRelativePathForZipFile( "/a/b/c/d/e.txt", 2 ) );
}

// Entries record local time, and extraction reads them back as local time, so a round trip
// keeps the time in every zone (to the format's two seconds).
TEST_F( ZipArchiveTest, ModificationTimesSurviveARoundTripInEveryZone ) {
    struct {
        char const* zone;
        std::time_t written;
        std::time_t extracted;
    } const cases[] = {
        { "UTC0", 1456790400, 1456790400 },  // 2016-03-01T00:00:00Z, after a leap day
        { "XST-5", 1456790400, 1456790400 },
        { "XST+7", 1700000000, 1700000000 },
        { "EST5EDT,M3.2.0,M11.1.0", 1690000000, 1690000000 },  // in summer time
        { "EST5EDT,M3.2.0,M11.1.0", 1700000000, 1700000000 },  // in winter time
        { "XST-5", 1456790401, 1456790400 },                   // odd seconds round down
    };

    Write( PathOf( "in/file" ), "x" );
    for ( auto const& c : cases ) {
        SCOPED_TRACE( std::string( c.zone ) + " " + std::to_string( c.written ) );
        ScopedTimeZone zone( c.zone );
        fs::last_write_time( PathOf( "in/file" ), c.written );
        ZipFile( PathOf( "t.zip" ), PathOf( "in/file" ), nullptr );
        UnzipFile( PathOf( "t.zip" ), PathOf( "out" ) );
        EXPECT_EQ( c.extracted, fs::last_write_time( PathOf( "out/file" ) ) );
    }

    // What is recorded is the wall-clock time where the archive was written.
    {
        ScopedTimeZone zone( "XST-5" );
        fs::last_write_time( PathOf( "in/file" ), 1456790400 );
        ZipFile( PathOf( "t.zip" ), PathOf( "in/file" ), nullptr );
    }
    ScopedTimeZone zone( "UTC0" );
    UnzipFile( PathOf( "t.zip" ), PathOf( "out" ) );
    EXPECT_EQ( 1456790400 + 5 * 3600, fs::last_write_time( PathOf( "out/file" ) ) );
}

// The format cannot hold years before 1980; such files get the earliest time it can.
TEST_F( ZipArchiveTest, TimesBeforeTheFormatBeginAreClamped ) {
    ScopedTimeZone zone( "UTC0" );
    Write( PathOf( "in/old" ), "x" );
    fs::last_write_time( PathOf( "in/old" ), 0 );
    ZipFile( PathOf( "t.zip" ), PathOf( "in/old" ), nullptr );
    UnzipFile( PathOf( "t.zip" ), PathOf( "out" ) );
    EXPECT_EQ( 315532800, fs::last_write_time( PathOf( "out/old" ) ) );  // 1980-01-01
}

TEST_F( ZipArchiveTest, BannedNames ) {
    struct {
        char const* name;
        bool banned;
    } const cases[] = {
        { "../x", true },   { "a/../b", true }, { "a..b", true },     { "a\tb", true },
        { "a<b", true },    { "a>b", true },    { "a\nb", true },     { "a\rb", true },
        { "a/b.c", false }, { "/abs", false },  { ".hidden", false }, { "a.b/c.d", false },
        { "a\\b", false },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.name );
        EXPECT_EQ( c.banned, IsZipFilePathBanned( c.name ) );
    }
}

TEST_F( ZipArchiveTest, UnzippingRefusesBannedNamesAndKeepsOthersBelowTheDestination ) {
    std::string const zip = PathOf( "evil.zip" );
    Write( PathOf( "in/zz_x" ), "escaped" );
    ZipFile( zip, PathOf( "in/zz_x" ), nullptr );
    ArchiveBytes( zip ).ReplaceAll( "zz_x", "../x" );
    EXPECT_THROW( UnzipFile( zip, PathOf( "out" ) ), ContainsBannedFilePaths );
    EXPECT_FALSE( fs::exists( PathOf( "x" ) ) );
    EXPECT_FALSE( fs::exists( PathOf( "out" ) ) );

    // A leading slash is no escape: the name lands below the destination.
    Write( PathOf( "in/Zabs" ), "inside" );
    ZipFile( zip, PathOf( "in/Zabs" ), nullptr );
    ArchiveBytes( zip ).ReplaceAll( "Zabs", "/abs" );
    UnzipFile( zip, PathOf( "out" ) );
    EXPECT_EQ( "inside", Read( PathOf( "out/abs" ) ) );
}

TEST_F( ZipArchiveTest, UnzippingKeepsOneMebibyteFree ) {
    std::string const zip = PathOf( "a.zip" );
    Write( PathOf( "in/file" ), Bytes( 1000 ) );
    ZipFile( zip, PathOf( "in/file" ), nullptr );
    SetDiskSpaceQueryForTesting( FixedSpace );

    g_availableSpace = 1000 + 1048576;
    UnzipFile( zip, PathOf( "out" ) );
    EXPECT_TRUE( fs::exists( PathOf( "out/file" ) ) );

    g_availableSpace = 1000 + 1048575;
    try {
        UnzipFile( zip, PathOf( "out2" ) );
        FAIL() << "no exception";
    } catch ( DetailedException const& e ) {
        EXPECT_EQ(
            "Refusing to unzip file " + zip +
                " due to limited disk space. Unzip size: 1000, Available disk space: 1049575",
            std::string( e.what() ) );
    }
    EXPECT_FALSE( fs::exists( PathOf( "out2" ) ) );
}

// A header that understates its entry cannot slip more data past the disk-space check.
TEST_F( ZipArchiveTest, UnzippingStopsAtTheRecordedSizes ) {
    std::string const zip = PathOf( "a.zip" );
    Write( PathOf( "in/file" ), std::string( 3 * 1048576, 'z' ) );
    ZipFile( zip, PathOf( "in/file" ), nullptr );
    {
        ArchiveBytes bytes( zip );
        // The uncompressed size in the local header and in the central directory: 100.
        std::size_t const central = bytes.Find( "PK\x01\x02" );
        for ( std::size_t at : { std::size_t( 22 ), central + 24 } ) {
            bytes[at] = 100;
            bytes[at + 1] = bytes[at + 2] = bytes[at + 3] = 0;
        }
    }
    SetDiskSpaceQueryForTesting( FixedSpace );
    g_availableSpace = 100 + 1048576;
    try {
        UnzipFile( zip, PathOf( "out" ) );
        FAIL() << "no exception";
    } catch ( DetailedException const& e ) {
        EXPECT_EQ( "Refusing to unzip file " + zip +
                       " due to more data than its recorded unzip size: 100",
                   std::string( e.what() ) );
    } catch ( std::exception const& e ) {
        // The library itself may stop at the recorded size and find the checksum wrong.
        EXPECT_NE( nullptr, dynamic_cast<FailedParsingZipFile const*>( &e ) ) << e.what();
    }
    EXPECT_EQ( ( std::map<std::string, std::string>{} ), Tree( PathOf( "out" ) ) );
}

TEST_F( ZipArchiveTest, UnzippingNeedsAnExistingAncestor ) {
    std::string const zip = PathOf( "a.zip" );
    Write( PathOf( "in/file" ), "x" );
    ZipFile( zip, PathOf( "in/file" ), nullptr );
    std::string const destination = "no-such-folder-for-zip-tests/out";
    try {
        UnzipFile( zip, destination );
        FAIL() << "no exception";
    } catch ( DetailedException const& e ) {
        EXPECT_EQ(
            "Refusing to unzip file " + zip + " due to destination not existing: " + destination,
            std::string( e.what() ) );
    }
}

// A failed entry leaves neither a partial file nor a temporary one, and an existing file as it
// was.
TEST_F( ZipArchiveTest, AFailedExtractionLeavesNoPartialFile ) {
    std::string const zip = PathOf( "a.zip" );
    Write( PathOf( "in/file" ), Bytes( 50000 ) );

    enum Damage { Checksum, Data };

    struct {
        Damage damage;
        bool existing;
    } const cases[] = {
        { Checksum, false },
        { Checksum, true },
        { Data, false },
        { Data, true },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( std::to_string( c.damage ) + ( c.existing ? " over an existing file" : "" ) );
        ZipFile( zip, PathOf( "in/file" ), nullptr );
        {
            ArchiveBytes bytes( zip );
            if ( c.damage == Checksum ) {
                // The same wrong CRC in both headers, so that only the data disagrees.
                bytes[14] ^= 1;
                bytes[bytes.Find( "PK\x01\x02" ) + 16] ^= 1;
            } else {
                bytes[bytes.LocalDataOffset()] =
                    static_cast<char>( 0xff );  // a reserved block type
            }
        }
        fs::remove_all( PathOf( "out" ) );
        if ( c.existing ) {
            Write( PathOf( "out/file" ), "previous" );
        }
        if ( c.damage == Checksum ) {
            EXPECT_THROW( UnzipFile( zip, PathOf( "out" ) ), FailedParsingZipFile );
        } else {
            EXPECT_THROW( UnzipFile( zip, PathOf( "out" ) ), FailedReadingZipFile );
        }
        std::map<std::string, std::string> expected;
        if ( c.existing ) {
            expected["file"] = "previous";
        }
        EXPECT_EQ( expected, Tree( PathOf( "out" ) ) );
    }
}

TEST_F( ZipArchiveTest, FilesOfFourGibibytesNeedZip64 ) {
    struct {
        off_t size;
        int large;
    } const cases[] = {
        { 4294967295, 1 },
        { 4294967294, 0 },
        { 0, 0 },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.size );
        std::string const path = PathOf( "sparse" );
        Write( path, "" );
        ASSERT_EQ( 0, truncate( path.c_str(), c.size ) );  // sparse: no blocks written
        EXPECT_EQ( c.large, isLargeFile( path.c_str() ) );
    }
    EXPECT_EQ( 0, isLargeFile( PathOf( "missing" ).c_str() ) );
}

}  // namespace

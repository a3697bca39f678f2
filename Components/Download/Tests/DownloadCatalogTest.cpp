// DownloadCatalogTest.cpp - the catalog file: its text, write-then-rename, reading with fall-back,
// older versions, refused files and pruning.

#include "Download/DownloadCatalog.h"

#include <sys/stat.h>

#include <cerrno>
#include <sstream>

#include "Download/DownloadState.h"
#include "Download/Tests/DownloadTestFolder.h"
#include "Foundation/ContainerFormats.h"
#include "Foundation/InStream.h"
#include "Foundation/OutStream.h"
#include "Foundation/StreamVersion.h"
#include "Foundation/UnixFileSink.h"
#include "TestSupport/CapturedLog.h"

namespace fs = boost::filesystem;

namespace {

double const kInfinity = std::numeric_limits<double>::infinity();

DownloadIdentifier Identifier( std::string const& name, std::vector<std::uint64_t> sizes ) {
    return DownloadIdentifier( name, "SHA-512", DownloadChunkID( AsOctets( name + "-root" ) ),
                               sizes );
}

DownloadCatalogEntry Entry( std::string const& name, bool complete, unsigned purge = 0 ) {
    DownloadCatalogEntry entry;
    entry.identifier = Identifier( name, { 65025, 132 } );
    entry.purgeCount = purge;
    entry.expiration = { AbsoluteTime( 100 ), AbsoluteTime( 200 ) };
    entry.complete = complete;
    entry.creationTime = AbsoluteTime( 10 );
    entry.lastReadTime = AbsoluteTime( 20 );
    entry.lastWriteTime = AbsoluteTime( 30 );
    return entry;
}

std::string Text( std::vector<DownloadCatalogEntry> const& entries, StreamVersion version ) {
    std::ostringstream os;
    OutStreamToOStream out( os, version );
    WriteFormatted( out, MultilineContainer(), entries );
    out.WriteTrailingVersionLine();
    out.RewriteInitialVersionLine();
    return os.str();
}

ino_t Inode( fs::path const& path ) {
    struct stat status {};

    ::stat( path.c_str(), &status );
    return status.st_ino;
}

class DownloadCatalogTest : public DownloadTestFolder {
protected:
    DownloadCatalogTest() : m_paths( MakeDownloadCatalogPaths( m_folder ) ) {}

    void WriteText( fs::path const& path, std::string const& text ) {
        std::ofstream( path.string(), std::ios::binary ) << text;
    }

    DownloadCatalogPaths m_paths;
};

}  // namespace

TEST_F( DownloadCatalogTest, TextAndRoundTrip ) {
    EXPECT_EQ( m_paths.primary, m_folder / "Catalog" );
    EXPECT_EQ( m_paths.temporary, m_folder / "Catalog temporary" );

    // An empty list between the version lines.
    std::string const empty = Text( {}, MakeStreamVersion( 2017, 5, 25 ) );
    std::size_t const firstLine = empty.find( '\n' ) + 1;
    std::string const body = std::string( 19, ' ' ) + "0 { \n} \n";
    EXPECT_EQ( empty.substr( firstLine, body.size() ), body );

    std::vector<DownloadCatalogEntry> const entries = { Entry( "a", true ),
                                                        Entry( "b", false, 1 ) };
    WriteDownloadCatalog( m_paths, entries );
    EXPECT_FALSE( fs::exists( m_paths.temporary ) );
    Bytes const bytes = ReadAll( m_paths.primary );
    std::string const text( bytes.begin(), bytes.end() );
    EXPECT_NE( text.find( std::string( 9, ' ' ) + "1 ( " ), std::string::npos ) << text;
    std::vector<DownloadCatalogEntry> const read = ReadDownloadCatalog( m_paths );
    EXPECT_EQ( read, entries );
    EXPECT_EQ( read[0].creationTime, AbsoluteTime( 10 ) );

    // The creation time alone makes no difference.
    DownloadCatalogEntry later = entries[0];
    later.creationTime = AbsoluteTime( 11 );
    EXPECT_EQ( later, entries[0] );
    later.lastReadTime = AbsoluteTime( 21 );
    EXPECT_FALSE( later == entries[0] );
}

TEST_F( DownloadCatalogTest, FallBackToTheTemporaryFile ) {
    {
        CapturedLog log;
        EXPECT_TRUE( ReadDownloadCatalog( m_paths ).empty() );
        std::vector<CapturedStatement> const statements = log.Statements();
        ASSERT_EQ( statements.size(), 2u );
        EXPECT_EQ( statements[0].level, 10u );
        EXPECT_EQ( statements[0].text.find( "Failed to read the primary download catalog; perhaps "
                                            "it didn't exist.  " ),
                   0u );
        EXPECT_EQ( statements[1].text.find( "Failed to read the temporary download catalog; "
                                            "perhaps it didn't exist.  " ),
                   0u );
    }

    // A stop between removing the primary and renaming: the temporary file is the catalog.
    std::vector<DownloadCatalogEntry> const entries = { Entry( "a", true ) };
    WriteText( m_paths.temporary, Text( entries, MakeStreamVersion( 2017, 5, 25 ) ) );
    EXPECT_EQ( ReadDownloadCatalog( m_paths ), entries );

    // A primary cut short in an entry: the temporary file is tried, then nothing.
    std::string const whole = Text( { Entry( "b", true ) }, MakeStreamVersion( 2017, 5, 25 ) );
    WriteText( m_paths.primary, whole.substr( 0, whole.size() / 2 ) );
    EXPECT_EQ( ReadDownloadCatalog( m_paths ), entries );
    fs::remove( m_paths.temporary );
    EXPECT_TRUE( ReadDownloadCatalog( m_paths ).empty() );
}

TEST_F( DownloadCatalogTest, OlderVersionsAndRefusedFiles ) {
    std::vector<DownloadCatalogEntry> const entries = { Entry( "a", true ) };
    WriteText( m_paths.primary, Text( entries, MakeStreamVersion( 2012, 5, 17 ) ) );
    std::vector<DownloadCatalogEntry> read = ReadDownloadCatalogFile( m_paths.primary );
    ASSERT_EQ( read.size(), 1u );
    EXPECT_TRUE( read[0].complete );
    EXPECT_EQ( read[0].creationTime.Seconds(), -kInfinity );
    EXPECT_EQ( read[0].lastWriteTime.Seconds(), -kInfinity );

    WriteText( m_paths.primary, Text( entries, MakeStreamVersion( 2010, 1, 1 ) ) );
    read = ReadDownloadCatalogFile( m_paths.primary );
    ASSERT_EQ( read.size(), 1u );
    EXPECT_FALSE( read[0].complete );

    // Purge counts past 32 bits or past the planes, an absurd count, and an impossible identifier
    // make the file unreadable; nothing is reserved for the count.
    std::string const good = Text( entries, MakeStreamVersion( 2017, 5, 25 ) );
    std::string const purge = std::string( 9, ' ' ) + "0 ( ";

    struct Case {
        char const* what;
        std::string from;
        std::string to;
    } const cases[] = {
        { "purge count of 2^32", purge, "4294967296 ( " },
        { "purge count above the planes", purge, std::string( 9, ' ' ) + "3 ( " },
        { "a count of 2^64 - 1", std::string( 19, ' ' ) + "1 { ", "18446744073709551615 { " },
        { "one plane size too many", std::string( 19, ' ' ) + "2 { ",
          std::string( 19, ' ' ) + "3 { " + std::string( 19, ' ' ) + "1 " },
    };

    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.what );
        std::string text = good;
        std::size_t const at = text.find( c.from );
        ASSERT_NE( at, std::string::npos );
        text.replace( at, c.from.size(), c.to );
        WriteText( m_paths.primary, text );
        EXPECT_ANY_THROW( ReadDownloadCatalogFile( m_paths.primary ) );
        EXPECT_TRUE( ReadDownloadCatalog( m_paths ).empty() );
    }
}

TEST_F( DownloadCatalogTest, EntriesFromStatesAndPruning ) {
    std::map<DownloadIdentifier, DownloadState> downloads;
    for ( char const* name : { "b", "a", "c" } ) {
        DownloadIdentifier const id = Identifier( name, { 65025, 132 } );
        downloads.emplace(
            id, DownloadState( id, m_folder, 0, { AbsoluteTime( 1 ), AbsoluteTime( 2 ) },
                               AbsoluteTime( 3 ), AbsoluteTime( 4 ), AbsoluteTime( 5 ) ) );
    }
    // a: complete with its files; b: complete with a file missing; c: incomplete.
    for ( auto& [id, state] : downloads ) {
        if ( id.Name() == "c" ) {
            continue;
        }
        for ( DownloadFileState& file : state.Files() ) {
            file.heldSize = file.expectedSize;
            if ( !( id.Name() == "b" && &file == &state.Files()[1] ) ) {
                WriteFile( file.path.filename().string(), Pattern( 1 ) );
            }
        }
    }
    std::vector<DownloadCatalogEntry> const entries = MakeDownloadCatalog( downloads );
    ASSERT_EQ( entries.size(), 3u );
    EXPECT_EQ( entries[0].identifier.Name(), "a" );
    EXPECT_TRUE( entries[0].complete );
    EXPECT_FALSE( entries[2].complete );
    EXPECT_EQ( entries[2].lastWriteTime, AbsoluteTime( 5 ) );

    std::vector<DownloadCatalogEntry> pruned = entries;
    RemoveIncompleteEntries( pruned );
    EXPECT_EQ( pruned.size(), 2u );
    RemoveEntriesWithMissingFiles( pruned, m_folder );
    ASSERT_EQ( pruned.size(), 1u );
    EXPECT_EQ( pruned[0].identifier.Name(), "a" );
    // No sizes, no files: kept.
    std::vector<DownloadCatalogEntry> none = { DownloadCatalogEntry() };
    RemoveEntriesWithMissingFiles( none, m_folder );
    EXPECT_EQ( none.size(), 1u );

    WriteDownloadCatalog( m_paths, entries );
    RemoveUnservableFilesFromCatalog( m_folder );
    EXPECT_EQ( ReadDownloadCatalog( m_paths ), pruned );
    // Nothing more to remove: the file is left alone.
    ino_t const before = Inode( m_paths.primary );
    RemoveUnservableFilesFromCatalog( m_folder );
    EXPECT_EQ( Inode( m_paths.primary ), before );
}

namespace {

int FailingSync( int ) {
    errno = EIO;
    return -1;
}

}  // namespace

TEST_F( DownloadCatalogTest, TheNewFileIsSyncedBeforeItReplacesTheOld ) {
    std::vector<DownloadCatalogEntry> const old = { Entry( "a", true ) };
    WriteDownloadCatalog( m_paths, old );

    UnixFileSink::SetSyncForTesting( &FailingSync );
    EXPECT_ANY_THROW( WriteDownloadCatalog( m_paths, { Entry( "b", true ) } ) );
    UnixFileSink::SetSyncForTesting( nullptr );
    EXPECT_EQ( ReadDownloadCatalogFile( m_paths.primary ), old );
}

// DownloadStateTest.cpp - download, file and chunk states over real files: held sizes, writes,
// validation, purging and the log form.

#include "Download/DownloadState.h"

#include "Download/Tests/DownloadTestFolder.h"
#include "Foundation/LogStream.h"
#include "TestSupport/AssertionMatchers.h"
#include "TestSupport/CapturedLog.h"

namespace fs = boost::filesystem;

namespace {

using Span = Interval<std::uint64_t>;

class DownloadStateTest : public DownloadTestFolder {
protected:
    DownloadStateTest()
        : m_entry( Identifier(),
                   DownloadState( Identifier(),
                                  m_folder,
                                  0,
                                  { AbsoluteTime( 5 ), AbsoluteTime( 6 ) },
                                  AbsoluteTime( 1 ),
                                  AbsoluteTime( 2 ),
                                  AbsoluteTime( 3 ) ) ),
          m_first( m_entry, 0, { 0, 32512 } ),
          m_second( m_entry, 0, { 32512, 65025 } ),
          m_map( m_entry, 1, { 0, 65025 } ) {}

    static DownloadIdentifier Identifier() {
        return DownloadIdentifier( "name", "SHA-512", DownloadChunkID( AsOctets( "root" ) ),
                                   { 65025, 132 } );
    }

    DownloadState& State() { return m_entry.second; }

    fs::path const& DataPath() { return State().Files()[0].path; }

    static std::string LogText( DownloadChunkState const& chunk ) {
        LogStream log( 0, LogName::General, 1 );
        log << chunk;
        return log.Text();
    }

    DownloadEntry m_entry;
    DownloadChunkState m_first;
    DownloadChunkState m_second;
    DownloadChunkState m_map;
};

}  // namespace

TEST_F( DownloadStateTest, SizesFollowThePurgeCount ) {
    DownloadIdentifier const three( "n", "SHA-512", DownloadChunkID( AsOctets( "r" ) ),
                                    { 65024001, 65069, 132 } );
    DownloadState state( three, m_folder, 0, {}, AbsoluteTime( 0 ), AbsoluteTime( 0 ),
                         AbsoluteTime( 0 ) );
    ASSERT_EQ( state.Files().size(), 3u );
    EXPECT_EQ( state.Files()[2].path, MakeDownloadFilePath( m_folder, three, 2 ) );

    struct Case {
        unsigned purge;
        std::uint64_t expected;
        bool complete;
    } const cases[] = {
        { 0, 65024001 + 65069 + 132, false },
        { 1, 65069 + 132, false },
        { 3, 0, true },
    };

    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.purge );
        state.SetPurgeCount( c.purge, m_cache );
        EXPECT_EQ( state.ExpectedSize(), c.expected );
        EXPECT_EQ( state.HeldSize(), 0u );
        EXPECT_EQ( state.Complete(), c.complete );
    }
    EXPECT_ASSERTION_FAILURE( state.SetPurgeCount( 4, m_cache ), "n <= m_files.size()" );
    EXPECT_ASSERTION_FAILURE( DownloadState( three, m_folder, 4, {}, AbsoluteTime( 0 ),
                                             AbsoluteTime( 0 ), AbsoluteTime( 0 ) ),
                              "purgeCount <= files.size()" );
}

TEST_F( DownloadStateTest, WritesLandAtTheirPlaceAndOnlyWhenExactlyAsWide ) {
    WriteFile( DataPath().filename().string(), Bytes( 70000, 'x' ) );
    Bytes const first = Pattern( 32512 );
    for ( std::size_t size : { std::size_t( 32511 ), std::size_t( 32513 ) } ) {
        SCOPED_TRACE( size );
        Bytes const wrong = Pattern( size );
        if ( size < 32512 ) {
            EXPECT_THROW( m_first.Write( AllAsArray( wrong ), m_cache, AbsoluteTime( 9 ) ),
                          OutputRangeTooSmall );
        } else {
            EXPECT_THROW( m_first.Write( AllAsArray( wrong ), m_cache, AbsoluteTime( 9 ) ),
                          OutputRangeTooBig );
        }
        EXPECT_FALSE( m_first.present );
        EXPECT_EQ( State().lastWriteTime, AbsoluteTime( 3 ) );
        EXPECT_EQ( ReadAll( DataPath() ), Bytes( 70000, 'x' ) );
    }

    // The first chunk into a file that holds nothing starts it afresh; later ones keep the rest.
    Bytes const second = Pattern( 32513, 7 );
    m_second.Write( AllAsArray( second ), m_cache, AbsoluteTime( 9 ) );
    m_cache.CloseAll();
    Bytes expected( 32512, 0 );
    expected.insert( expected.end(), second.begin(), second.end() );
    EXPECT_EQ( ReadAll( DataPath() ), expected );
    m_first.Write( AllAsArray( first ), m_cache, AbsoluteTime( 10 ) );
    m_cache.CloseAll();
    std::copy( first.begin(), first.end(), expected.begin() );
    EXPECT_EQ( ReadAll( DataPath() ), expected );
    EXPECT_EQ( m_first.heldRange, ( Span{ 0, 32512 } ) );
    EXPECT_EQ( State().lastWriteTime, AbsoluteTime( 10 ) );
    EXPECT_EQ( State().HeldSize(), 65025u );
    EXPECT_FALSE( State().Complete() );

    // A map chunk goes where its file's held bytes end, whatever it covers.
    WriteFile( State().Files()[1].path.filename().string(), Bytes( 3000, 'm' ) );
    State().Files()[1].heldSize = 3000;
    Bytes const map = Pattern( 1000 );
    m_map.Write( AllAsArray( map ), m_cache, AbsoluteTime( 11 ) );
    EXPECT_EQ( m_map.heldRange, ( Span{ 3000, 4000 } ) );
    EXPECT_EQ( State().Files()[1].heldSize, 4000u );

    Bytes out( 32513 );
    SplitRange<std::uint8_t*> const read =
        m_second.Read( AllAsArray( out ), m_cache, AbsoluteTime( 12 ) );
    EXPECT_EQ( read.Fore().size(), 32513u );
    EXPECT_EQ( out, second );
    EXPECT_EQ( State().lastReadTime, AbsoluteTime( 12 ) );
    Bytes small( 100 );
    EXPECT_THROW( m_second.Read( AllAsArray( small ), m_cache, AbsoluteTime( 12 ) ),
                  InputRangeTooSmall );
}

TEST_F( DownloadStateTest, PresenceIsCountedOnce ) {
    m_first.MarkPresent( { 0, 32512 } );
    m_first.MarkPresent( { 0, 100 } );
    EXPECT_EQ( m_first.heldRange, ( Span{ 0, 32512 } ) );
    EXPECT_EQ( State().HeldSize(), 32512u );
    EXPECT_FALSE( m_first.IsWanted() );
    m_first.MarkAbsent();
    m_first.MarkAbsent();
    EXPECT_EQ( State().HeldSize(), 0u );
    EXPECT_EQ( m_first.heldRange, ( Span{ 0, 0 } ) );
    EXPECT_TRUE( m_first.IsWanted() );
    State().SetPurgeCount( 1, m_cache );
    EXPECT_FALSE( m_first.IsWanted() );
    EXPECT_TRUE( m_map.IsWanted() );
}

TEST_F( DownloadStateTest, ValidationAgainstTheChunkID ) {
    std::unique_ptr<AuthenticationCreator> const hasher = ChunkHasher();
    Bytes const data = Pattern( 65025 );
    WriteFile( DataPath().filename().string(), data );
    DownloadChunkID const firstID = Digest( Bytes( data.begin(), data.begin() + 32512 ) );
    DownloadChunkID const secondID = Digest( Bytes( data.begin() + 32512, data.end() ) );

    EXPECT_TRUE( m_first.CheckForExistingDataChunk( m_cache, *hasher, firstID ) );
    EXPECT_TRUE( m_first.present );
    EXPECT_FALSE( m_second.CheckForExistingDataChunk( m_cache, *hasher, firstID ) );
    EXPECT_TRUE( m_second.CheckForExistingDataChunk( m_cache, *hasher, secondID ) );
    EXPECT_TRUE( State().Files()[0].heldSize == 65025 );

    Bytes out( 40000 );
    EXPECT_EQ(
        m_first.ReadAndValidate( AllAsArray( out ), m_cache, *hasher, firstID, AbsoluteTime( 20 ) )
            .Fore()
            .size(),
        32512u );

    // Damaged bytes: the chunk becomes absent and no bytes come back.
    m_cache.WriteFileSegment( AsOctets( "damage" ), DataPath(), 10, false );
    SplitRange<std::uint8_t*> const damaged =
        m_first.ReadAndValidate( AllAsArray( out ), m_cache, *hasher, firstID, AbsoluteTime( 21 ) );
    EXPECT_TRUE( damaged.Fore().empty() );
    EXPECT_FALSE( m_first.present );
    EXPECT_EQ( State().HeldSize(), 32513u );

    // A missing file is an absent chunk, not a failure.
    m_cache.CloseAll();
    fs::remove( DataPath() );
    EXPECT_FALSE( m_second.CheckForExistingDataChunk( m_cache, *hasher, secondID ) );
    EXPECT_FALSE( m_second.present );
}

TEST_F( DownloadStateTest, PurgingClosesAndDeletesTheRightFiles ) {
    WriteFile( DataPath().filename().string(), Pattern( 10 ) );
    WriteFile( State().Files()[1].path.filename().string(), Pattern( 10 ) );
    // Both files held open by the cache, as after chunk writes.
    Bytes one( 1 );
    m_cache.ReadFileSegment( AllAsArray( one ), DataPath(), 0, true );
    m_cache.ReadFileSegment( AllAsArray( one ), State().Files()[1].path, 0, true );
    ASSERT_EQ( m_cache.EntryCountForTesting(), 2u );

    State().SetPurgeCount( 1, m_cache );
    EXPECT_FALSE( fs::exists( DataPath() ) );
    EXPECT_TRUE( fs::exists( State().Files()[1].path ) );
    EXPECT_EQ( m_cache.EntryCountForTesting(), 1u );
    State().SetPurgeCount( 2, m_cache );
    EXPECT_FALSE( fs::exists( State().Files()[1].path ) );
    EXPECT_EQ( m_cache.EntryCountForTesting(), 0u );

    // Lowering the count restores nothing and deletes nothing.
    WriteFile( DataPath().filename().string(), Pattern( 10 ) );
    State().SetPurgeCount( 0, m_cache );
    EXPECT_EQ( State().PurgeCount(), 0u );
    EXPECT_TRUE( fs::exists( DataPath() ) );

    // Removing keeps the data file for the caller.
    WriteFile( State().Files()[1].path.filename().string(), Pattern( 10 ) );
    EXPECT_EQ( State().RemoveMapsAndReleaseData( m_cache ), DataPath() );
    EXPECT_TRUE( fs::exists( DataPath() ) );
    EXPECT_FALSE( fs::exists( State().Files()[1].path ) );

    DownloadIdentifier const onePlane( "n", "SHA-512", DownloadChunkID( AsOctets( "r" ) ), { 5 } );
    DownloadState single( onePlane, m_folder, 0, {}, AbsoluteTime( 0 ), AbsoluteTime( 0 ),
                          AbsoluteTime( 0 ) );
    EXPECT_EQ( single.RemoveMapsAndReleaseData( m_cache ),
               MakeDownloadFilePath( m_folder, onePlane, 0 ) );

    // Only a file larger than expected is removed.
    WriteFile( DataPath().filename().string(), Pattern( 65026 ) );
    State().Files()[0].RemoveIfLargerThanExpected( m_cache );
    EXPECT_FALSE( fs::exists( DataPath() ) );
    WriteFile( DataPath().filename().string(), Pattern( 65025 ) );
    State().Files()[0].RemoveIfLargerThanExpected( m_cache );
    EXPECT_TRUE( fs::exists( DataPath() ) );
}

TEST_F( DownloadStateTest, LogFormAndStatus ) {
    m_first.MarkPresent( { 0, 32512 } );
    EXPECT_EQ( LogText( m_second ), "level 0 chunk covering 32512 - 65025 of download name (49%)" );
    State().SetPurgeCount( 2, m_cache );
    EXPECT_EQ( LogText( m_map ), "level 1 chunk covering 0 - 65025 of download name (0%)" );

    DownloadStatus const status( m_entry.first, State() );
    EXPECT_EQ( status.identifier, m_entry.first );
    EXPECT_EQ( status.purgeCount, 2u );
    EXPECT_EQ( status.expiration,
               ( Interval<AbsoluteTime>{ AbsoluteTime( 5 ), AbsoluteTime( 6 ) } ) );
    EXPECT_EQ( status.heldSize, 0u );
    EXPECT_EQ( status.expectedSize, 0u );
    EXPECT_TRUE( status.complete );
    EXPECT_EQ( status.dataFilePath, DataPath() );
    EXPECT_EQ( status.creationTime, AbsoluteTime( 1 ) );
    EXPECT_EQ( status.lastReadTime, AbsoluteTime( 2 ) );
    EXPECT_EQ( status.lastWriteTime, AbsoluteTime( 3 ) );
}

TEST_F( DownloadStateTest, StatusesFoundInTheSortedPartAndTheTail ) {
    auto status = [&]( std::string const& name ) {
        DownloadIdentifier const id( name, "SHA-512", DownloadChunkID( AsOctets( "r" ) ), { 5 } );
        return DownloadStatus( id, DownloadState( id, m_folder, 0, {}, AbsoluteTime( 0 ),
                                                  AbsoluteTime( 0 ), AbsoluteTime( 0 ) ) );
    };
    DownloadStatuses statuses;
    for ( char const* name : { "b", "d", "f" } ) {
        statuses.push_back( status( name ) );
    }
    statuses.push_back( status( "c" ) );  // after the last sort: in the tail
    EXPECT_EQ( statuses.sorted_count(), 3u );
    for ( char const* name : { "b", "c", "d", "f" } ) {
        SCOPED_TRACE( name );
        auto const found = FindDownloadStatus( statuses, status( name ).identifier );
        ASSERT_NE( found, statuses.end() );
        EXPECT_EQ( found->identifier.Name(), name );
    }
    EXPECT_EQ( FindDownloadStatus( statuses, status( "a" ).identifier ), statuses.end() );
    statuses.sort_unique();
    EXPECT_EQ( statuses.sorted_count(), 4u );
    EXPECT_EQ( statuses[1].identifier.Name(), "c" );
}

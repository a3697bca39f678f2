// ActionMessageTest.cpp - action and action-stop messages byte for byte, the large-file form, the
// manifest text form, signed pairs and the hashing of package files on real files.

#include "Messages/ActionMessage.h"

#include <fstream>
#include <sstream>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "Cryptosystem/KorvelCryptosystemStartup.h"
#include "Download/DownloadHashTree.h"
#include "Download/DownloadProtocol.h"
#include "Download/FileBufferCache.h"
#include "Foundation/StringUtilities.h"
#include "MessageTestSupport.h"
#include "Messages/MessageIntents.h"
#include "Messages/VerifyBlock.h"
#include "Runtime/SimulatedClock.h"
#include "SigningKey.h"
#include "TestSupport/AssertionMatchers.h"

namespace {

namespace fs = boost::filesystem;

template <typename T>
Bytes Write( T const& value ) {
    Bytes buffer( MAX_DATAGRAM_ON_STREAM_SIZE );
    SplitRange<std::uint8_t*> out = FieldOperator<HypothesisProtocol_1, T>::Write(
        AllAsArray( buffer ), HypothesisProtocol_1(), value );
    buffer.resize( out.Fore().size() );
    return buffer;
}

// Reads all of the bytes into target.
template <typename T>
void ReadInto( Bytes const& bytes, T& target ) {
    SplitRange<std::uint8_t const*> in = FieldOperator<HypothesisProtocol_1, T>::Read(
        AllAsArray( bytes ), HypothesisProtocol_1(), target );
    EXPECT_TRUE( in.Aft().empty() );
}

template <typename T>
T Read( Bytes const& bytes ) {
    T value;
    ReadInto( bytes, value );
    return value;
}

Bytes operator+( Bytes a, Bytes const& b ) {
    a.insert( a.end(), b.begin(), b.end() );
    return a;
}

Bytes Octets( std::string const& s ) {
    return Bytes( s.begin(), s.end() );
}

Bytes Word( std::uint32_t v ) {
    return { std::uint8_t( v >> 24 ), std::uint8_t( v >> 16 ), std::uint8_t( v >> 8 ),
             std::uint8_t( v ) };
}

DownloadIdentifier Identifier( std::uint64_t dataSize ) {
    std::uint8_t const root[] = { 0xAA };
    return DownloadIdentifier( "n", "h",
                               DownloadChunkID( Range<std::uint8_t const*>( root, root + 1 ) ),
                               ExpectedPlaneSizes( dataSize ) );
}

Bytes IdentifierBytes( std::uint64_t dataSize ) {
    Bytes buffer( 64 );
    SplitRange<std::uint8_t*> out = FieldOperator<DownloadProtocol, DownloadIdentifier>::Write(
        AllAsArray( buffer ), DownloadProtocol(), Identifier( dataSize ) );
    buffer.resize( out.Fore().size() );
    return buffer;
}

ActionMessageSigned WithFiles( std::vector<ActionMessageSigned::FileManifest> files ) {
    return ActionMessageSigned( 7, files, "ls", 60, QueryMessage() );
}

// The bytes of WithFiles before the entries.
Bytes Head( std::uint32_t fileCount ) {
    return Word( 7 ) + Word( 60 ) + Write( QueryMessage() ) + Word( 2 ) + Octets( "ls" ) +
           Word( fileCount );
}

// Restores the old-client limit after a test that changes it.
class LimitGuard {
public:
    ~LimitGuard() { SetMaxActionMessageSizeForOldClients( 0x7FFFFFFF ); }
};

}  // namespace

TEST( ActionMessageTest, PlainAndLargeFileEntries ) {
    LimitGuard const guard;
    EXPECT_EQ( MaxActionMessageSizeForOldClients(), 0x7FFFFFFFu );
    EXPECT_EQ( Write( WithFiles( {} ) ), Head( 0 ) );
    EXPECT_TRUE( Read<ActionMessageSigned>( Head( 0 ) ).files.empty() );

    ActionMessageSigned::FileManifest const below( "a.sh", 0x7FFFFFFE, "h1",
                                                   Identifier( 0x7FFFFFFE ), true );
    ActionMessageSigned::FileManifest const atLimit( "big", 0x7FFFFFFF, "hh",
                                                     Identifier( 0x7FFFFFFF ), true );
    Bytes const plain = Word( 0x7FFFFFFE ) + IdentifierBytes( 0x7FFFFFFE ) + Word( 1 ) + Word( 2 ) +
                        Octets( "h1" ) + Word( 4 ) + Octets( "a.sh" );
    Bytes const large = Word( 0xFFFFFFFF ) + IdentifierBytes( 0x7FFFFFFF ) + Word( 2 ) + Word( 0 ) +
                        Word( 5 ) + Octets( "hhbig" );
    ActionMessageSigned const message = WithFiles( { below, atLimit } );
    EXPECT_EQ( Write( message ), Head( 2 ) + plain + large );
    EXPECT_EQ( Read<ActionMessageSigned>( Head( 2 ) + plain + large ), message );

    // The large-file form takes its size from the identifier.
    ActionMessageSigned::FileManifest otherSize = atLimit;
    otherSize.size = 0x90000000;
    EXPECT_EQ( Read<ActionMessageSigned>( Write( WithFiles( { otherSize } ) ) ).files[0], atLimit );

    // An unsharded entry is always plain, and cannot carry 4 GiB.
    ActionMessageSigned::FileManifest unsharded = atLimit;
    unsharded.sharded = false;
    EXPECT_EQ( Write( WithFiles( { unsharded } ) ).size(),
               Head( 1 ).size() + 4 + IdentifierBytes( 0x7FFFFFFF ).size() + 4 + 4 + 2 + 4 + 3 );
    unsharded.size = 1ull << 32;
    using TooBig = ConversionLostHugePositive<unsigned int, unsigned long>;
    EXPECT_THROW( Write( WithFiles( { unsharded } ) ), TooBig );

    SetMaxActionMessageSizeForOldClients( 0xFFFFFFFF );
    EXPECT_EQ( Write( WithFiles( { atLimit } ) )[Head( 1 ).size()], 0x7F );  // plain now
    ActionMessageSigned::FileManifest const huge( "x", 0xFFFFFFFF, "", Identifier( 0xFFFFFFFF ),
                                                  true );
    EXPECT_EQ( Write( WithFiles( { huge } ) )[Head( 1 ).size() + 3], 0xFF );
    EXPECT_EQ( Read<ActionMessageSigned>( Write( WithFiles( { huge } ) ) ).files[0], huge );
}

TEST( ActionMessageTest, MalformedEntriesLeaveTheTargetUnchanged ) {
    Bytes const identifier = IdentifierBytes( 9 );

    struct Case {
        char const* what;
        Bytes entry;
        char const* expression;  // null: InputRangeTooSmall
    } const cases[] = {
        { "fourth number not zero",
          Word( 0xFFFFFFFF ) + identifier + Word( 1 ) + Word( 1 ) + Word( 2 ) + Octets( "ab" ),
          "textSize == 0" },
        { "joined count below hash count",
          Word( 0xFFFFFFFF ) + identifier + Word( 3 ) + Word( 0 ) + Word( 2 ) + Octets( "ab" ),
          "textSize >= hashTextSize" },
        { "joined count beyond the input",
          Word( 0xFFFFFFFF ) + identifier + Word( 1 ) + Word( 0 ) + Word( 3 ) + Octets( "ab" ),
          nullptr },
        { "name beyond the input",
          Word( 9 ) + identifier + Word( 1 ) + Word( 0 ) + Word( 5 ) + Octets( "ab" ), nullptr },
        { "entry missing", {}, "Narrow<unsigned>( buffer.Aft().size() ) >= octetsLeft" },
    };

    ActionMessageSigned const original = WithFiles( {} );
    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.what );
        ActionMessageSigned target = original;
        Bytes const bytes = Head( 1 ) + c.entry;
        if ( c.expression ) {
            EXPECT_ASSERTION_FAILURE( ReadInto( bytes, target ), c.expression );
        } else {
            EXPECT_THROW( ReadInto( bytes, target ), InputRangeTooSmall );
        }
        EXPECT_EQ( target, original );
    }

    // Any nonzero sharded word reads as sharded.
    Bytes const two = Word( 9 ) + identifier + Word( 2 ) + Word( 0 ) + Word( 1 ) + Octets( "n" );
    EXPECT_TRUE( Read<ActionMessageSigned>( Head( 1 ) + two ).files[0].sharded );
}

// The count comes from a peer: it is held to the datagram bound before any entry is read.
TEST( ActionMessageTest, FileCountIsBoundedBeforeReading ) {
    Bytes head = Head( 65529 );
    ActionMessageSigned target;
    EXPECT_ASSERTION_FAILURE( ReadInto( head, target ),
                              "Narrow<unsigned>( buffer.Aft().size() ) >= octetsLeft" );
    head = Head( 65530 );
    EXPECT_ASSERTION_FAILURE( ReadInto( head, target ), "cnt < MAX_DATAGRAM_ON_STREAM_SIZE" );
    head = Head( 0xFFFFFFFF );
    EXPECT_ASSERTION_FAILURE( ReadInto( head, target ), "cnt < MAX_DATAGRAM_ON_STREAM_SIZE" );
}

TEST( ActionMessageTest, StopsClearPartsAndPairs ) {
    ActionStopMessageSigned const stop( 3, 9, AbsoluteTimeEpoch() );
    // 2001-01-01 is 978,307,200 s after 1970: 0x41CD27E440000000 as a double.
    Bytes const stopBytes = Word( 3 ) + Word( 9 ) + Bytes{ 0x41, 0xCD, 0x27, 0xE4, 0x40, 0, 0, 0 };
    EXPECT_EQ( Write( stop ), stopBytes );
    EXPECT_EQ( Read<ActionStopMessageSigned>( stopBytes ), stop );
    EXPECT_EQ( Write( ActionStopMessageClear( 5 ) ), Word( 5 ) );
    EXPECT_EQ( Write( ActionMessageClear( 6 ) ), Word( 6 ) );

    std::pair<ActionStopMessageClear, ActionStopMessageSigned> const pair(
        ActionStopMessageClear( 5 ), stop );
    EXPECT_EQ( Write( pair ), Word( 5 ) + stopBytes );
    EXPECT_EQ( ( Read<std::pair<ActionStopMessageClear, ActionStopMessageSigned>>( Word( 5 ) +
                                                                                   stopBytes ) ),
               pair );
    std::pair<ActionMessageClear, ActionMessageSigned> const action( ActionMessageClear( 2 ),
                                                                     WithFiles( {} ) );
    EXPECT_EQ( Write( action ), Word( 2 ) + Head( 0 ) );

    EXPECT_EQ( NameOf<ActionMessageSigned>().Number(), 0xEB0000u );
    EXPECT_EQ( ( NameOf<std::pair<ActionStopMessageClear, ActionStopMessageSigned>>().Number() ),
               0x240000u );
}

TEST( ActionMessageTest, SignedPairTravelsWithItsBlockUnchanged ) {
    SigningKey key;
    ActionMessageSigned const action =
        WithFiles( { ActionMessageSigned::FileManifest( "f", 3, "abc", Identifier( 3 ), true ) } );
    AuthenticatedBlock const block = MakeSignedBlock( key.Signer(), action );

    Bytes buffer( MAX_DATAGRAM_ON_STREAM_SIZE );
    SplitRange<std::uint8_t*> out =
        WriteSignedPair( AllAsArray( buffer ), ActionMessageClear( 4 ), block );
    buffer.resize( out.Fore().size() );
    // The clear part: its length, the label of ActionMessageClear for client control, the ttl.
    EXPECT_EQ( Bytes( buffer.begin(), buffer.begin() + 16 ),
               Word( 12 ) + Word( 1 ) + Word( 0x870003 ) + Word( 4 ) );

    SplitRange<std::uint8_t const*> in( AllAsArray( std::as_const( buffer ) ) );
    LabeledBlock clearBlock;
    AuthenticatedBlock received;
    in = FieldOperator<HypothesisProtocol_1, LabeledBlock>::Read( in, HypothesisProtocol_1(),
                                                                  clearBlock );
    in = FieldOperator<HypothesisProtocol_1, AuthenticatedBlock>::Read( in, HypothesisProtocol_1(),
                                                                        received );
    EXPECT_TRUE( in.Aft().empty() );
    EXPECT_TRUE( VerifyBlockWithLogging( received, &key.Verifier() ) );
    ActionMessageClear clear;
    ActionMessageSigned signedPart;
    EXPECT_EQ( ParseLabeledBlock( clearBlock, clear ),
               SimpleMessageLabel( 1, NameOf<ActionMessageClear>(), IntendedForClientControl() ) );
    EXPECT_EQ( ParseLabeledBlock( received.Block(), signedPart ),
               SimpleMessageLabel( 1, NameOf<ActionMessageSigned>(), IntendedForClientControl() ) );
    EXPECT_EQ( clear.ttl, 4u );
    EXPECT_EQ( signedPart, action );
}

TEST( ActionMessageTest, ManifestText ) {
    ActionMessageSigned::FileManifest const file( "two\nlines", 12, "ab", Identifier( 12 ), true );
    std::ostringstream text;
    text << file;
    EXPECT_EQ( text.str(), "12\n2\nab\n9\ntwo\nlines\n1\nn\nh  aa\n1   12\n\n" );

    std::istringstream in( text.str() + text.str() );
    ActionMessageSigned::FileManifest first, second;
    in >> first >> second;
    EXPECT_EQ( first, file );
    EXPECT_EQ( second, file );
    EXPECT_TRUE( in.flags() & std::ios::skipws );

    // A folder's entry, with an empty hash and an empty identifier, between two files.
    ActionMessageSigned::FileManifest const folder( "sub", 0, "", DownloadIdentifier(), false );
    std::ostringstream three;
    three << file << folder << file;
    std::istringstream threeIn( three.str() );
    ActionMessageSigned::FileManifest a, b, c;
    threeIn >> a >> b >> c;
    EXPECT_FALSE( threeIn.fail() );
    EXPECT_EQ( a, file );
    EXPECT_EQ( b, folder );
    EXPECT_EQ( c, file );

    std::istringstream cut( text.str().substr( 0, 10 ) );
    ActionMessageSigned::FileManifest untouched;
    cut >> untouched;
    EXPECT_TRUE( cut.fail() );
    EXPECT_EQ( untouched, ActionMessageSigned::FileManifest() );
    EXPECT_TRUE( cut.flags() & std::ios::skipws );
}

namespace {

class ContentHashTest : public ::testing::Test {
protected:
    ContentHashTest()
        : m_folder( fs::temp_directory_path() / fs::unique_path( "hash-%%%%-%%%%" ) ) {
        InitializeCryptosystemNoFIPS();
        fs::create_directories( m_folder );
    }

    ~ContentHashTest() override { fs::remove_all( m_folder ); }

    std::string File( std::string const& name, std::string const& content ) {
        fs::path const file = m_folder / name;
        fs::create_directories( file.parent_path() );
        std::string const path = file.string();
        std::ofstream( path, std::ios::binary ) << content;
        return path;
    }

    fs::path m_folder;
};

std::string Pattern( std::size_t size ) {
    std::string s( size, 0 );
    for ( std::size_t i = 0; i < size; ++i ) {
        s[i] = char( i * 7 + i / 251 );
    }
    return s;
}

}  // namespace

TEST_F( ContentHashTest, FilesHashOnceTheirSizeMatches ) {
    std::string const empty = File( "empty", "" );
    EXPECT_EQ( ActionMessageSigned::HashFileContent( empty, 0, nullptr ),
               "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855" );
    EXPECT_EQ( ActionMessageSigned::HashFileContent( File( "abc", "abc" ), 3, nullptr ),
               "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad" );
    EXPECT_EQ( ActionMessageSigned::HashFileContent( File( "abc", "abc" ), 2, nullptr ), "" );
    EXPECT_EQ( ActionMessageSigned::HashFileContent( ( m_folder / "none" ).string(), 0, nullptr ),
               "" );
    EXPECT_EQ(
        ActionMessageSigned::MakeHexString( std::vector<unsigned char>{ 0, 171, 255 }.data(), 3 ),
        "00abff" );

    SimulatedClock clock;
    StreamFileBufferCache cache( clock );
    for ( std::size_t size :
          { std::size_t( 63530 ), std::size_t( 63531 ), std::size_t( 200000 ) } ) {
        SCOPED_TRACE( size );
        std::string const path = File( "f" + std::to_string( size ), Pattern( size ) );
        std::vector<std::pair<unsigned long, unsigned long>> calls, cacheCalls;
        std::function<void( unsigned, unsigned )> progress = [&]( unsigned a, unsigned b ) {
            calls.emplace_back( a, b );
        };
        std::function<void( unsigned long, unsigned long )> cacheProgress =
            [&]( unsigned long a, unsigned long b ) { cacheCalls.emplace_back( a, b ); };
        std::string const hash =
            ActionMessageSigned::HashFileContent( path, unsigned( size ), &progress );
        EXPECT_EQ( hash.size(), 64u );
        EXPECT_EQ( ActionMessageSigned::HashFileContent( cache, path, size, &cacheProgress ),
                   hash );
        EXPECT_EQ( cacheCalls, calls );
        EXPECT_EQ( cache.EntryCountForTesting(), 0u );  // closed when done
        if ( size == 63530 ) {
            EXPECT_TRUE( calls.empty() );
        } else if ( size == 63531 ) {
            EXPECT_EQ(
                calls,
                ( std::vector<std::pair<unsigned long, unsigned long>>{ { 63530, 63531 } } ) );
        } else {
            EXPECT_EQ( calls.size(), 3u );
        }
    }
    EXPECT_EQ( ActionMessageSigned::HashFileContent( cache, empty, 1, nullptr ), "" );
    EXPECT_EQ(
        ActionMessageSigned::HashFileContent( cache, ( m_folder / "none" ).string(), 0, nullptr ),
        "" );
}

TEST_F( ContentHashTest, PartFiles ) {
    std::string const parts = ( m_folder / "parts" ).string();
    std::string const content = Pattern( 150 );
    File( "parts/0", content.substr( 0, 100 ) );
    File( "parts/1", content.substr( 100 ) );
    EXPECT_EQ( ActionMessageSigned::HashDirectoryContent( parts, 120 ),
               ActionMessageSigned::HashFileContent( File( "first120", content.substr( 0, 120 ) ),
                                                     120, nullptr ) );
    EXPECT_EQ( ActionMessageSigned::HashDirectoryContent( parts, 0 ),
               "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855" );

    std::string const copy = File( "copy", "old content" );
    ActionMessageSigned::CopyDirectoryContent( parts, copy, 120 );
    EXPECT_EQ( FileToString( copy ), content.substr( 0, 120 ) );
    ActionMessageSigned::CopyDirectoryContent( parts, copy, 0 );
    EXPECT_EQ( fs::file_size( copy ), 0u );
    // A part that is missing ends the walk with what was there.
    ActionMessageSigned::CopyDirectoryContent( parts, copy, 400 );
    EXPECT_EQ( FileToString( copy ), content );
}

// ZeroingStorageTest.cpp - lengths, comparisons and wiping of zeroing storage.

#include "Cryptosystem/ZeroingStorage.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// What the wipe was handed: each block's bytes as they were just before the wipe.
std::vector<std::string> g_wipedBlocks;

void* RecordingWipe( void* p, int value, std::size_t n ) {
    g_wipedBlocks.emplace_back( static_cast<char const*>( p ), n );
    return std::memset( p, value, n );
}

class ZeroingStorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_wipedBlocks.clear();
        m_previous = SetZeroMemoryFunctionForTesting( &RecordingWipe );
    }

    void TearDown() override { SetZeroMemoryFunctionForTesting( m_previous ); }

    // True when some wiped block held exactly these bytes at its start and had this size.
    static bool WipedBlockStartingWith( std::string const& bytes, std::size_t blockSize ) {
        for ( std::string const& block : g_wipedBlocks ) {
            if ( block.size() == blockSize && block.compare( 0, bytes.size(), bytes ) == 0 ) {
                return true;
            }
        }
        return false;
    }

private:
    ZeroMemoryFunction m_previous = nullptr;
};

std::uint8_t const* Octets( char const* text ) {
    return reinterpret_cast<std::uint8_t const*>( text );
}

TEST_F( ZeroingStorageTest, StringsFromBytesHaveOneTerminator ) {
    struct {
        char const* bytes;
        std::size_t size;
        std::size_t length;
    } const cases[] = {
        { "abc", 3, 3 },  { "abc\0", 4, 3 },  // a NUL already at the end is the terminator
        { "a\0c", 3, 3 },                     // an inner NUL is a character
        { "", 0, 0 },     { "\0", 1, 0 },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( std::string( c.bytes, c.size ) );
        ZeroingBasicString<char> text = NewZeroingString(
            Range<std::uint8_t const*>( Octets( c.bytes ), Octets( c.bytes ) + c.size ) );
        EXPECT_EQ( c.length, text.size() );
        ASSERT_EQ( c.length + 1, text.GetVector().size() );
        EXPECT_EQ( '\0', text.GetVector().back() );
        EXPECT_EQ( 0, std::memcmp( c.bytes, text.c_str(), c.length ) );
        EXPECT_EQ( c.length, AllAsConstOctetRange( text ).size() );
    }
}

TEST_F( ZeroingStorageTest, ComparisonsWithStandardStrings ) {
    ZeroingBasicString<char> abc =
        NewZeroingString( Range<std::uint8_t const*>( Octets( "abc" ), Octets( "abc" ) + 3 ) );
    EXPECT_TRUE( abc == std::string( "abc" ) );
    EXPECT_TRUE( std::string( "abc" ) == abc );
    EXPECT_TRUE( abc != std::string( "abcd" ) );
    EXPECT_TRUE( std::string( "abcd" ) != abc );
    EXPECT_TRUE( abc != std::string( "abd" ) );
    EXPECT_TRUE( abc != std::string() );
    EXPECT_TRUE( ZeroingBasicString<char>() == std::string() );

    std::wstring wide = L"w\u00e9de";
    ZeroingBasicString<wchar_t> zeroingWide = ConsumeIntoZeroingWideString( wide );
    EXPECT_TRUE( zeroingWide == std::wstring( L"w\u00e9de" ) );
    EXPECT_TRUE( std::wstring( L"w\u00e9dex" ) != zeroingWide );
    EXPECT_EQ( 4u, zeroingWide.size() );
}

TEST_F( ZeroingStorageTest, FreeingWipesTheWholeBlock ) {
    std::wstring source = L"wide secret";
    std::string secretBytes( reinterpret_cast<char const*>( source.data() ),
                             source.size() * sizeof( wchar_t ) );
    {
        ZeroingBasicString<wchar_t> secret = ConsumeIntoZeroingWideString( source );
        g_wipedBlocks.clear();
    }
    // Eleven characters and the terminator, four bytes each.
    EXPECT_TRUE( WipedBlockStartingWith( secretBytes, 12 * sizeof( wchar_t ) ) );

    // Growing moves the characters into a new block; the old one is wiped before it is freed.
    g_wipedBlocks.clear();
    std::size_t capacity = 0;
    {
        ZeroingBasicString<char> grown;
        for ( char c : std::string( "grows past any small buffer" ) ) {
            grown.push_back( c );
        }
        EXPECT_FALSE( g_wipedBlocks.empty() );
        for ( std::string const& block : g_wipedBlocks ) {
            EXPECT_EQ(
                0, std::string( "grows past any small buffer" ).compare( 0, block.size(), block ) );
        }
        capacity = grown.GetVector().capacity();
        g_wipedBlocks.clear();
    }
    EXPECT_TRUE( WipedBlockStartingWith( "grows past any small buffer", capacity ) );

    // A short secret lies in the vector's block too: there is no in-object buffer to miss.
    g_wipedBlocks.clear();
    {
        ZeroingData data = NewZeroingData( std::vector<std::uint8_t>{ 's', 'h' } );
        g_wipedBlocks.clear();
    }
    EXPECT_TRUE( WipedBlockStartingWith( "sh", 2 ) );
}

TEST_F( ZeroingStorageTest, WipersLeaveLengthsAndEmptyInputsAlone ) {
    std::string shortText = "pin";  // kept in the string's own small buffer
    SafeZeroMemory( shortText );
    EXPECT_EQ( std::string( 3, '\0' ), shortText );

    std::wstring wide = L"ab";
    SafeZeroMemory( wide );
    EXPECT_EQ( std::wstring( 2, L'\0' ), wide );

    std::vector<std::uint8_t> bytes{ 1, 2, 3 };
    SafeZeroMemory( Range<std::uint8_t*>( bytes.data(), bytes.data() + 2 ) );
    EXPECT_EQ( ( std::vector<std::uint8_t>{ 0, 0, 3 } ), bytes );
    SafeZeroMemory( bytes );
    EXPECT_EQ( ( std::vector<std::uint8_t>{ 0, 0, 0 } ), bytes );

    g_wipedBlocks.clear();
    std::string emptyText;
    std::wstring emptyWide;
    std::vector<std::uint8_t> emptyBytes;
    SafeZeroMemory( emptyText );
    SafeZeroMemory( emptyWide );
    SafeZeroMemory( emptyBytes );
    SafeZeroMemory( Range<std::uint8_t*>() );
    EXPECT_TRUE( g_wipedBlocks.empty() );
    EXPECT_TRUE( emptyText.empty() );

    std::string consumed = "s3cret";
    ZeroingBasicString<char> kept = ConsumeIntoZeroingString( consumed );
    EXPECT_EQ( std::string( 6, '\0' ), consumed );
    EXPECT_TRUE( kept == std::string( "s3cret" ) );

    std::uint8_t raw[] = { 'k', 'e', 'y' };
    ZeroingBasicString<char> fromRange =
        ConsumeIntoZeroingString( Range<std::uint8_t*>( raw, raw + 3 ) );
    EXPECT_TRUE( fromRange == std::string( "key" ) );
    EXPECT_EQ( 0, raw[0] | raw[1] | raw[2] );
}

TEST_F( ZeroingStorageTest, ClearingKeepsCapacityAndWipes ) {
    ZeroingData data = NewZeroingData( std::vector<std::uint8_t>{ 9, 8, 7, 6 } );
    std::size_t capacity = data.capacity();
    std::uint8_t const* storage = data.data();
    ClearZeroingData( data );
    EXPECT_EQ( 0u, data.size() );
    EXPECT_EQ( capacity, data.capacity() );
    for ( std::size_t i = 0; i < 4; ++i ) {
        EXPECT_EQ( 0, storage[i] );  // still the vector's own storage
    }
    EXPECT_TRUE( AllAsArray( data ).empty() );

    ZeroingBasicString<char> text( "abc", 3 );
    char const* chars = text.c_str();
    text.Clear();
    EXPECT_EQ( 0u, text.size() );
    EXPECT_TRUE( text.GetVector().empty() );
    EXPECT_STREQ( "", text.c_str() );
    EXPECT_EQ( 0, chars[0] | chars[1] | chars[2] );
    text.push_back( 'x' );
    EXPECT_TRUE( text == std::string( "x" ) );
}

}  // namespace

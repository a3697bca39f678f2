// StringFileTest.cpp - whole-file writes and reads, file sections and the rest of a stream.

#include <sstream>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "Foundation/Exceptions.h"
#include "Foundation/NumericConversion.h"
#include "Foundation/StringUtilities.h"
#include "Foundation/Tests/TempFolderFixture.h"

namespace {

class StringFileTest : public TempFolderTest {};

TEST_F( StringFileTest, WritesAppendsAndReadsWholeFiles ) {
    std::string const path = PathOf( "file" );
    std::string const content( "line\0\xff\n", 7 );
    StringToFile( AsOctets( content ), path );
    EXPECT_EQ( content, FileToString( path ) );
    // Truncates what was there.
    StringToFile( AsOctets( std::string( "ab" ) ), path );
    AppendStringToFile( AsOctets( std::string( "cd" ) ), path );
    AppendStringToFile( std::string( "ef" ), boost::filesystem::path( path ) );
    EXPECT_EQ( "abcdef", FileToString( boost::filesystem::path( path ) ) );
    // Appending creates a missing file.
    AppendStringToFile( AsOctets( std::string( "new" ) ), PathOf( "appended" ) );
    EXPECT_EQ( "new", FileToString( PathOf( "appended" ) ) );
    StringToFile( EmptyOctetRange(), path );
    EXPECT_EQ( "", FileToString( path ) );
}

TEST_F( StringFileTest, LargeFilesReadBackWhole ) {
    std::string content( 3 * 8192 + 17, '\0' );
    for ( std::size_t i = 0; i < content.size(); ++i ) {
        content[i] = static_cast<char>( i * 7 );
    }
    StringToFile( content, boost::filesystem::path( PathOf( "large" ) ) );
    EXPECT_EQ( content, FileToString( PathOf( "large" ) ) );
    EXPECT_EQ( content.substr( 8000, 9000 ), FileSectionToString( PathOf( "large" ), 8000, 9000 ) );
}

TEST_F( StringFileTest, OnlyThePathOverloadsCreateMissingFolders ) {
    std::string const deep = PathOf( "a/b/file" );
    EXPECT_THROW( StringToFile( AsOctets( std::string( "x" ) ), deep ), ErrnoException );
    EXPECT_THROW( AppendStringToFile( std::string( "x" ), boost::filesystem::path( deep ) ),
                  ErrnoException );
    StringToFile( std::string( "x" ), boost::filesystem::path( deep ) );
    EXPECT_EQ( "x", FileToString( deep ) );
    // A bare file name has no parent to create.
    EXPECT_NO_THROW(
        StringToFile( AsOctets( std::string( "y" ) ), boost::filesystem::path( PathOf( "c" ) ) ) );
}

TEST_F( StringFileTest, MissingFilesThrow ) {
    EXPECT_THROW( FileToString( PathOf( "missing" ) ), ErrnoException );
    EXPECT_THROW( FileSectionToString( PathOf( "missing" ), 0, 1 ), ErrnoException );
}

TEST_F( StringFileTest, FileSectionsClampTheirStart ) {
    std::string const path = PathOf( "four" );
    StringToFile( AsOctets( std::string( "abcd" ) ), path );

    struct {
        long offset;
        unsigned long length;
        char const* expected;
    } const cases[] = {
        { -10, 100, "abcd" },  // before the start counts from 0
        { 4, 100, "" },       { 9, 100, "" }, { 1, 2, "bc" },
        { -1, 100, "d" },     { -3, 1, "b" }, { 0, 0, "" },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.offset );
        EXPECT_EQ( c.expected, FileSectionToString( path, c.offset, c.length ) );
    }
}

TEST( StreamToStringTest, ReadsTheRestOfTheStream ) {
    std::istringstream stream( "head rest of it" );
    std::string head;
    stream >> head;
    EXPECT_EQ( " rest of it", StreamToString( stream ) );
    EXPECT_EQ( std::ios_base::badbit | std::ios_base::failbit, stream.exceptions() );
}

// An empty rest is an empty string, not a failed check.
TEST( StreamToStringTest, EmptyStreamsGiveTheEmptyString ) {
    std::istringstream empty;
    EXPECT_EQ( "", StreamToString( empty ) );
    std::istringstream consumed( "abc" );
    consumed.seekg( 3 );
    EXPECT_EQ( "", StreamToString( consumed ) );
    EXPECT_TRUE( consumed.good() );
}

TEST( StreamToStringTest, AFailedStreamThrows ) {
    std::istringstream stream( "abc" );
    stream.setstate( std::ios_base::failbit );
    EXPECT_THROW( StreamToString( stream ), std::ios_base::failure );
}

}  // namespace

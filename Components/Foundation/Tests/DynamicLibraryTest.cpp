// DynamicLibraryTest.cpp - loading shared libraries and looking up their symbols.

#include "Foundation/DynamicLibrary.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// zlib is on every machine that builds the system.
char const* const LIBRARY = "libz.so.1";

TEST( DynamicLibraryTest, LooksUpAndBindsSymbols ) {
    Owned<DynamicLibrary*> library = DynamicLibrary::Load( LIBRARY );
    ASSERT_NE( nullptr, library.Get() );
    EXPECT_NE( nullptr, dynamic_cast<UnixDynamicLibrary*>( library.Get() ) );
    EXPECT_NE( nullptr, library->LookupSymbol( "zlibVersion" ) );
    EXPECT_EQ( nullptr, library->LookupSymbol( "NoSuchSymbolAnywhere" ) );

    char const* ( *version )() = nullptr;
    library->LoadSymbol( version, "zlibVersion" );
    ASSERT_NE( nullptr, version );
    EXPECT_EQ( '1', version()[0] );
}

TEST( DynamicLibraryTest, MissingSymbolThrowsAndLeavesTheTarget ) {
    Owned<DynamicLibrary*> library = DynamicLibrary::Load( LIBRARY );
    void ( *function )() = nullptr;
    try {
        library->LoadSymbol( function, "NoSuchSymbolAnywhere" );
        FAIL() << "no exception";
    } catch ( DynamicLibrary::LibraryLoadException const& e ) {
        EXPECT_EQ( std::string( "Failed to dynamically load symbol: NoSuchSymbolAnywhere" ),
                   e.what() );
    }
    EXPECT_EQ( nullptr, function );
}

TEST( DynamicLibraryTest, LoadFailureNamesTheLibraryAndTheLoaderError ) {
    std::string const path = "/nonexistent/libnothing.so";
    try {
        DynamicLibrary::Load( path );
        FAIL() << "no exception";
    } catch ( DynamicLibrary::LibraryLoadException const& e ) {
        std::string const prefix = "Unable to load library '" + path + "'. Error: ";
        std::string const text = e.what();
        EXPECT_EQ( 0u, text.find( prefix ) ) << text;
        EXPECT_NE( std::string::npos, text.find( "No such file or directory", prefix.size() ) )
            << text;
    }
}

}  // namespace

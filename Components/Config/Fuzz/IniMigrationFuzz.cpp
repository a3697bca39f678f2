// IniMigrationFuzz.cpp - any bytes as an old INI settings file, migrated into a settings store.

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "Config/IniMigration.h"
#include "Config/MockAppConfig.h"
#include "FuzzReplay/FuzzCheck.h"

namespace {

// The scratch folder of this process, removed at exit. The removal is registered once the
// folder's path is built, so it runs before the path is destroyed.
std::filesystem::path const& Scratch() {
    static std::filesystem::path const root = [] {
        std::string pattern =
            ( std::filesystem::temp_directory_path() / "korvel-ini-fuzz-XXXXXX" ).string();
        FUZZ_CHECK( mkdtemp( pattern.data() ) != nullptr );
        return std::filesystem::path( pattern );
    }();
    static bool const removedAtExit = [] {
        return std::atexit( [] {
                   std::error_code ignored;
                   std::filesystem::remove_all( root, ignored );
               } ) == 0;
    }();
    (void)removedAtExit;
    return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput( const uint8_t* data, size_t size ) {
    std::filesystem::path const ini = Scratch() / "agent.ini";
    std::filesystem::path const migrated = Scratch() / "agent.ini.migrated";
    std::filesystem::remove( migrated );
    {
        std::ofstream out( ini, std::ios::binary | std::ios::trunc );
        out.write( reinterpret_cast<char const*>( data ), static_cast<std::streamsize>( size ) );
        FUZZ_CHECK( out.good() );
    }
    MockAppConfig store;
    // A setting the store already holds is kept whatever the file says.
    store.SetString( "Agent.Server", "kept" );
    FuzzLog log;
    MigrateIniToAppConfig( ini.string(), store, "Agent" );

    // A file that could be read is migrated once, whatever its lines hold.
    FUZZ_CHECK( !log.HasStatementStartingWith( "Failed to migrate ini file" ) );
    FUZZ_CHECK( std::filesystem::exists( migrated ) && !std::filesystem::exists( ini ) );
    Potential<AppConfigValue> kept = store.GetValue( "Agent.Server" );
    FUZZ_CHECK( kept.Exists() && kept.Get().IsString() );
    return 0;
}

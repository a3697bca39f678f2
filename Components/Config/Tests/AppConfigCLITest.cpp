// AppConfigCLITest.cpp - the config command: usage, actions, number inference, printed output and
// error texts, in process and end to end on a settings database through the driver program.

#include "Config/AppConfigCLI.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <boost/filesystem/operations.hpp>
#include <boost/program_options/options_description.hpp>
#include <boost/program_options/parsers.hpp>
#include <boost/program_options/positional_options.hpp>
#include <boost/program_options/variables_map.hpp>
#include <gtest/gtest.h>

#include "Config/MockAppConfig.h"
#include "Config/SQLiteAppConfig.h"
#include "Config/SQLiteDatabase.h"
#include "Config/SQLiteStatement.h"
#include "Config/Tests/ProtectedValues.h"
#include "Foundation/Tests/TempFolderFixture.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/StopEvent.h"

extern char** environ;

using namespace SettingsTest;

namespace {

struct CommandResult {
    int status = -1;
    std::string out;
    std::string err;
};

std::string const MISSING_KEY =
    "Error applying configuration: MissingConfigKey:  The specified action requires a "
    "configuration key\n";

std::string ExpectedDescription() {
    boost::program_options::options_description description;
    boost::program_options::positional_options_description positional;
    AppConfigCLI::SetupOptions( description, positional );
    std::ostringstream text;
    text << description;
    return text.str();
}

class AppConfigCLITest : public ::testing::Test {
protected:
    CommandResult Run( std::vector<std::string> const& words ) {
        std::ostringstream out;
        std::ostringstream err;
        CommandResult result;
        result.status = AppConfigCLI::RunConfigCommand( config, words, out, err );
        result.out = out.str();
        result.err = err.str();
        return result;
    }

    // The sample store: a string below a key without a value, a protected string and a number.
    void StoreSample() {
        config.SetString( "A.B", "abc" );
        config.SetProtectedString( "P", Protect( "s3cret" ) );
        config.SetNumeric( "C", 7 );
    }

    ScopedDataProtection protection;
    MockAppConfig config;
};

}  // namespace

TEST( AppConfigCLIUsageTest, PrintsExactUsageText ) {
    std::ostringstream out;
    AppConfigCLI::PrintUsage( "KorvelClient", out );
    EXPECT_EQ(
        "Usage: KorvelClient config <action> [<key>] [<value>]\n"
        "\n"
        "Actions:\n"
        "  config list                         List all keys and non-protected values\n"
        "  config list-protected               List all keys and values\n"
        "  config get <key>                    Print non-protected config value\n"
        "  config get-protected <key>          Print config value\n"
        "  config set <key> <value>            Set config value and try to guess type\n"
        "  config set-string <key> <value>     Set string value\n"
        "  config set-protected <key> <value>  Set protected string value\n"
        "  config set-number <key> <value>     Set numeric value (in decimal or hex notation)\n"
        "  config remove <key>                 Remove config value\n",
        out.str() );
}

TEST( AppConfigCLIUsageTest, ParsesActionWordsExactly ) {
    struct {
        char const* word;
        int action;
    } const cases[] = {
        { "set", 0 },
        { "set-string", 1 },
        { "set-protected", 2 },
        { "set-number", 3 },
        { "get", 4 },
        { "get-protected", 5 },
        { "list", 6 },
        { "list-protected", 7 },
        { "remove", 8 },
        { "LIST", 9 },  // case matters
        { "Set", 9 },
        { "list ", 9 },
        { "", 9 },
        { "delete", 9 },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( std::string( "'" ) + c.word + "'" );
        EXPECT_EQ( c.action, static_cast<int>( AppConfigCLI::ParseAction( c.word ) ) );
    }
}

TEST( AppConfigCLIUsageTest, ReadsNumbersByHexAndDecimalRules ) {
    struct {
        char const* text;
        bool isNumber;
        unsigned int number;
    } const cases[] = {
        { "0x1F", true, 31 },
        { "0x1f", true, 31 },
        { "0x1Fzz", true, 31 },  // reading stops at the first non-hex character
        { "0xFFFFFFFF", true, 4294967295u },
        { "0x000000000001", true, 1 },
        { "0x100000000", false, 0 },  // does not fit in 32 bits
        { "0xZZ", false, 0 },
        { "0x", false, 0 },
        { "0x-1", false, 0 },
        { "0X1F", false, 0 },  // only the lower-case prefix is hexadecimal
        { "12", true, 12 },
        { "+12", true, 12 },
        { "0012", true, 12 },
        { "0", true, 0 },
        { "-0", true, 0 },
        { "-5", true, 4294967291u },
        { "-4294967295", true, 1 },
        { "4294967294", true, 4294967294u },
        { "4294967295", false, 0 },  // the decimal maximum is refused
        { "-1", false, 0 },          // reads as 4294967295, refused too
        { "4294967296", false, 0 },
        { "-4294967296", false, 0 },
        { "99999999999999999999999", false, 0 },
        { "12abc", false, 0 },
        { "1.5", false, 0 },
        { " 5", false, 0 },
        { "5 ", false, 0 },
        { "", false, 0 },
        { "+", false, 0 },
        { "-", false, 0 },
        { "+-5", false, 0 },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( std::string( "'" ) + c.text + "'" );
        Potential<unsigned int> number = AppConfigCLI::ParseNumericInput( c.text );
        ASSERT_EQ( c.isNumber, number.Exists() );
        if ( c.isNumber ) {
            EXPECT_EQ( c.number, number.Get() );
        }
    }
}

TEST( AppConfigCLIUsageTest, ExceptionTextsCarryClassNamePrefix ) {
    EXPECT_STREQ( "MissingConfigKey:  detail", AppConfigCLI::MissingConfigKey( "detail" ).what() );
    EXPECT_STREQ( "InvalidNumericValue:  detail",
                  AppConfigCLI::InvalidNumericValue( "detail" ).what() );
}

TEST_F( AppConfigCLITest, SetStoresNumberWhenValueReadsAsOneElseString ) {
    struct {
        char const* value;
        AppConfigValue expected;
    } const cases[] = {
        { "0x1F", AppConfigValue( 31u ) },
        { "12abc", AppConfigValue( std::string( "12abc" ) ) },
        { "-5", AppConfigValue( 4294967291u ) },
        { "-1", AppConfigValue( std::string( "-1" ) ) },
        { "4294967295", AppConfigValue( std::string( "4294967295" ) ) },
        { "0xFFFFFFFF", AppConfigValue( 4294967295u ) },
        { "0xZZ", AppConfigValue( std::string( "0xZZ" ) ) },
        { " 7 ", AppConfigValue( std::string( " 7 " ) ) },  // command-line values are not trimmed
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.value );
        // The named form, since a positional word starting with '-' reads as an option.
        CommandResult result = Run( { "set", "K", std::string( "--value=" ) + c.value } );
        EXPECT_EQ( 0, result.status );
        EXPECT_EQ( "", result.out );
        EXPECT_EQ( "", result.err );
        Potential<AppConfigValue> stored = config.GetValue( "K" );
        ASSERT_TRUE( stored.Exists() );
        EXPECT_EQ( c.expected, stored.Get() );
    }
}

TEST_F( AppConfigCLITest, TypedSetActionsStoreTheirKind ) {
    EXPECT_EQ( 0, Run( { "set-string", "S", "31" } ).status );
    EXPECT_EQ( AppConfigValue( std::string( "31" ) ), config.GetValue( "S" ).Get() );

    EXPECT_EQ( 0, Run( { "set-number", "N", "0x1F" } ).status );
    EXPECT_EQ( AppConfigValue( 31u ), config.GetValue( "N" ).Get() );

    // A new kind replaces the old one.
    EXPECT_EQ( 0, Run( { "set", "S", "9" } ).status );
    EXPECT_EQ( AppConfigValue( 9u ), config.GetValue( "S" ).Get() );

    CommandResult result = Run( { "set-protected", "P", "s3cret" } );
    EXPECT_EQ( 0, result.status );
    EXPECT_EQ( "", result.out + result.err );
    AppConfigValue secret = config.GetValue( "P" ).Get();
    ASSERT_TRUE( secret.IsProtectedString() );
    EXPECT_STREQ( "s3cret", secret.GetProtectedString().GetUnsafeString().c_str() );
}

TEST_F( AppConfigCLITest, SetNumberRefusesTextThatIsNoNumber ) {
    CommandResult result = Run( { "set-number", "N", "0X1F" } );
    EXPECT_EQ( 1, result.status );
    EXPECT_EQ( "", result.out );
    EXPECT_EQ(
        "Error applying configuration: InvalidNumericValue:  Failed to parse number from input: "
        "'0X1F'\n",
        result.err );
    EXPECT_FALSE( config.GetValue( "N" ).Exists() );
}

TEST_F( AppConfigCLITest, RefusesMissingOrUnknownActionAndMissingKey ) {
    struct {
        std::vector<std::string> words;
        std::string err;
    } const cases[] = {
        { {}, "Must specify configuration action. Run with '--help' to see options.\n" },
        { { "--key=K" }, "Must specify configuration action. Run with '--help' to see options.\n" },
        { { "LIST" }, "Invalid configuration action: 'LIST'. Run with '--help' to see options.\n" },
        { { "delete", "K" },
          "Invalid configuration action: 'delete'. Run with '--help' to see options.\n" },
        { { "get" }, MISSING_KEY },
        { { "get-protected" }, MISSING_KEY },
        { { "remove" }, MISSING_KEY },
        { { "set", "", "5" }, MISSING_KEY },
        { { "set-protected", "--value=x" }, MISSING_KEY },
        { { "set-number", "", "5" }, MISSING_KEY },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( ::testing::PrintToString( c.words ) );
        CommandResult result = Run( c.words );
        EXPECT_EQ( 1, result.status );
        EXPECT_EQ( "", result.out );
        EXPECT_EQ( c.err, result.err );
    }
    EXPECT_TRUE( config.GetRootKeys().empty() );
}

TEST_F( AppConfigCLITest, InvalidActionGivenToProcessThrows ) {
    std::ostringstream out;
    EXPECT_THROW( AppConfigCLI::Process( config, AppConfigCLI::Invalid, "K", "v", out, out ),
                  AppConfigCLI::InvalidAction );
}

TEST_F( AppConfigCLITest, GetPrintsValuesAndHidesProtectedOnes ) {
    StoreSample();

    struct {
        std::vector<std::string> words;
        std::string out;
        std::string err;
    } const cases[] = {
        { { "get", "A.B" }, "abc\n", "" },
        { { "get", "C" }, "7\n", "" },
        { { "get", "P" }, "(protected)\n", "" },
        { { "get-protected", "P" }, "s3cret\n", "" },
        { { "get-protected", "C" }, "7\n", "" },
        { { "get", "A" }, "", "(not set)\n" },  // a parent without a value of its own
        { { "get", "Nothing" }, "", "(not set)\n" },
        { { "--action=get", "--key=C" }, "7\n", "" },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( ::testing::PrintToString( c.words ) );
        CommandResult result = Run( c.words );
        EXPECT_EQ( 0, result.status );
        EXPECT_EQ( c.out, result.out );
        EXPECT_EQ( c.err, result.err );
    }
}

TEST_F( AppConfigCLITest, ListPrintsFullKeysIndentedByLevel ) {
    StoreSample();
    config.SetString( "A.B.C", "deep" );
    config.SetString( "A.a", "lower" );  // after A.B in byte order

    CommandResult list = Run( { "list" } );
    EXPECT_EQ( 0, list.status );
    EXPECT_EQ(
        "Keys:\n"
        "  - A:\n"
        "    - A.B: abc\n"
        "      - A.B.C: deep\n"
        "    - A.a: lower\n"
        "  - C: 7\n"
        "  - P: (protected)\n",
        list.out );
    EXPECT_EQ( "", list.err );

    CommandResult listProtected = Run( { "list-protected" } );
    EXPECT_EQ( 0, listProtected.status );
    EXPECT_EQ(
        "Keys:\n"
        "  - A:\n"
        "    - A.B: abc\n"
        "      - A.B.C: deep\n"
        "    - A.a: lower\n"
        "  - C: 7\n"
        "  - P: s3cret\n",
        listProtected.out );

    // A key's own line comes first, at level 0.
    CommandResult subtree = Run( { "list", "A.B" } );
    EXPECT_EQ( 0, subtree.status );
    EXPECT_EQ(
        "Keys:\n"
        "  - A.B: abc\n"
        "    - A.B.C: deep\n",
        subtree.out );
    EXPECT_EQ( "", subtree.err );
}

TEST_F( AppConfigCLITest, ListWithoutAnyValueSaysSoOnErrorStream ) {
    CommandResult empty = Run( { "list" } );
    EXPECT_EQ( 0, empty.status );
    EXPECT_EQ( "Keys:\n", empty.out );
    EXPECT_EQ( "(no values found)\n", empty.err );

    config.SetNumeric( "Other", 1 );
    CommandResult missing = Run( { "list-protected", "X" } );
    EXPECT_EQ( 0, missing.status );
    EXPECT_EQ( "Keys:\n  - X:\n", missing.out );
    EXPECT_EQ( "(no values found)\n", missing.err );
}

TEST_F( AppConfigCLITest, RemoveTakesTheWholeSubtree ) {
    config.SetString( "A", "a" );
    config.SetString( "A.B", "ab" );
    config.SetNumeric( "A.B.C", 3 );
    config.SetString( "AB", "kept" );

    CommandResult removed = Run( { "remove", "A" } );
    EXPECT_EQ( 0, removed.status );
    EXPECT_EQ( "", removed.out + removed.err );
    EXPECT_EQ( "Keys:\n  - AB: kept\n", Run( { "list" } ).out );

    CommandResult missing = Run( { "remove", "Never.Stored" } );
    EXPECT_EQ( 0, missing.status );
    EXPECT_EQ( "", missing.out + missing.err );
}

TEST_F( AppConfigCLITest, DataProtectionFailureIsReported ) {
    Cryptosystem* previous = InstallKorvelCryptosystem( nullptr );
    CommandResult result = Run( { "set-protected", "P", "s3cret" } );
    InstallKorvelCryptosystem( previous );

    EXPECT_EQ( 1, result.status );
    EXPECT_EQ( "", result.out );
    EXPECT_EQ( std::string( "Error applying configuration: " ) +
                   UninitializedKorvelCryptoLibraryCryptosystem().what() + "\n",
               result.err );
    EXPECT_FALSE( config.GetValue( "P" ).Exists() );
}

TEST_F( AppConfigCLITest, WordsTheParserRefusesGiveOptionsDescription ) {
    struct {
        std::vector<std::string> words;
        std::string message;  // the library's text after the fixed prefix; "" when not checked
    } const refused[] = {
        { { "set", "K", "a", "b" }, "" },  // each positional option takes one word
        { { "get", "K", "--bogus" }, "unrecognised option '--bogus'" },
        // Words that spell the library's own placeholders stand in the message as given.
        { { "--%original_token%" }, "unrecognised option '--%original_token%'" },
        { { "--%canonical_option%" }, "unrecognised option '--%canonical_option%'" },
        { { "get", "--%option%%prefix%" }, "unrecognised option '--%option%%prefix%'" },
        { { "--100%", "K" }, "unrecognised option '--100%'" },
    };

    for ( auto const& c : refused ) {
        SCOPED_TRACE( ::testing::PrintToString( c.words ) );
        CommandResult result = Run( c.words );
        EXPECT_EQ( 1, result.status );
        EXPECT_EQ( 0u, result.err.rfind( "Invalid command line arguments: ", 0 ) ) << result.err;
        // One line of the library's message, then an empty line.
        EXPECT_EQ( 2, std::count( result.err.begin(), result.err.end(), '\n' ) );
        EXPECT_EQ( "\n\n", result.err.substr( result.err.size() - 2 ) );
        if ( !c.message.empty() ) {
            EXPECT_EQ( "Invalid command line arguments: " + c.message + "\n\n", result.err );
        }
        EXPECT_EQ( ExpectedDescription(), result.out );
    }
    EXPECT_NE( std::string::npos, ExpectedDescription().find( "  --action arg\n" ) );
    EXPECT_TRUE( config.GetRootKeys().empty() );
}

TEST( ParserErrorTextTest, MatchesTheLibrarysOwnTextForOrdinaryWords ) {
    namespace po = boost::program_options;
    po::options_description description;
    po::positional_options_description positional;
    AppConfigCLI::SetupOptions( description, positional );
    std::vector<std::string> const cases[] = {
        { "--bogus" },
        { "--action" },  // no value
        { "--action=a", "--action=b" },
        { "set", "K", "v", "extra" },
        { "--key=%x", "--nope=%y%" },  // a lone '%' and an unknown placeholder
    };
    for ( auto const& words : cases ) {
        SCOPED_TRACE( ::testing::PrintToString( words ) );
        try {
            po::variables_map options;
            po::store( po::command_line_parser( words )
                           .options( description )
                           .positional( positional )
                           .style( po::command_line_style::unix_style ^
                                   po::command_line_style::allow_short )
                           .run(),
                       options );
            ADD_FAILURE() << "accepted";
        } catch ( po::error const& e ) {
            std::string expected = e.what();
            EXPECT_EQ( expected, AppConfigCLI::ParserErrorText( e ) );
        }
    }
}

namespace {

// Runs the driver program on a settings file in a temporary folder, feeding it standard input and
// collecting both output streams and the exit status.
class ConfigCommandTest : public TempFolderTest {
protected:
    // HOME is the test's folder, so the driver processes use the key file made here.
    ScopedDataProtection protection{ Folder() };

    std::string DbPath() const { return PathOf( "settings.db" ); }

    CommandResult RunDriver( std::vector<std::string> const& words,
                             std::string const& input = "" ) {
        std::vector<std::string> arguments = { CONFIG_COMMAND_DRIVER, DbPath() };
        arguments.insert( arguments.end(), words.begin(), words.end() );
        std::vector<char*> argv;
        for ( std::string& argument : arguments ) {
            argv.push_back( argument.data() );
        }
        argv.push_back( nullptr );

        // The input fits the pipe's buffer, so it is written and closed before the child starts:
        // a child that never reads cannot make the write fail.
        int pipeEnds[2];
        EXPECT_EQ( 0, pipe2( pipeEnds, O_CLOEXEC ) );
        EXPECT_LT( input.size(), 4096u );
        EXPECT_EQ( static_cast<ssize_t>( input.size() ),
                   write( pipeEnds[1], input.data(), input.size() ) );
        close( pipeEnds[1] );

        std::string outPath = PathOf( "stdout.txt" );
        std::string errPath = PathOf( "stderr.txt" );
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init( &actions );
        posix_spawn_file_actions_adddup2( &actions, pipeEnds[0], STDIN_FILENO );
        posix_spawn_file_actions_addopen( &actions, STDOUT_FILENO, outPath.c_str(),
                                          O_WRONLY | O_CREAT | O_TRUNC, 0600 );
        posix_spawn_file_actions_addopen( &actions, STDERR_FILENO, errPath.c_str(),
                                          O_WRONLY | O_CREAT | O_TRUNC, 0600 );
        pid_t child = -1;
        int spawned = posix_spawn( &child, argv[0], &actions, nullptr, argv.data(), environ );
        posix_spawn_file_actions_destroy( &actions );
        close( pipeEnds[0] );

        CommandResult result;
        EXPECT_EQ( 0, spawned ) << CONFIG_COMMAND_DRIVER;
        if ( spawned != 0 ) {
            return result;
        }
        int waitStatus = 0;
        EXPECT_EQ( child, waitpid( child, &waitStatus, 0 ) );
        EXPECT_TRUE( WIFEXITED( waitStatus ) );
        result.status = WEXITSTATUS( waitStatus );
        result.out = ReadFile( outPath );
        result.err = ReadFile( errPath );
        return result;
    }

    static std::string ReadFile( std::string const& path ) {
        std::ifstream in( path, std::ios::binary );
        return std::string( std::istreambuf_iterator<char>( in ), {} );
    }

    // The value stored in the settings file, read without the command.
    Potential<AppConfigValue> StoredValue( std::string const& key ) {
        StopEvent stop;
        Posix::ThreadModel threads;
        SQLiteAppConfig settings( DbPath(), 5, stop, threads );
        return settings.GetValue( key );
    }
};

}  // namespace

TEST_F( ConfigCommandTest, SetWithoutValueStoresTrimmedStandardInput ) {
    CommandResult set = RunDriver( { "set", "Greeting" }, "value\n" );
    EXPECT_EQ( 0, set.status ) << set.err;
    EXPECT_EQ( "", set.out );
    EXPECT_EQ( "", set.err );
    EXPECT_EQ( AppConfigValue( std::string( "value" ) ), StoredValue( "Greeting" ).Get() );

    // Trimmed input is read as a number by "set".
    EXPECT_EQ( 0, RunDriver( { "set", "Count" }, " 0x10\r\n" ).status );
    EXPECT_EQ( AppConfigValue( 16u ), StoredValue( "Count" ).Get() );

    // A secret can be piped, so it never appears among the process's arguments.
    EXPECT_EQ( 0, RunDriver( { "set-protected", "Secret" }, "s3cret\n" ).status );
    CommandResult clear = RunDriver( { "get-protected", "Secret" } );
    EXPECT_EQ( 0, clear.status );
    EXPECT_EQ( "s3cret\n", clear.out );
    CommandResult hidden = RunDriver( { "get", "Secret" } );
    EXPECT_EQ( 0, hidden.status );
    EXPECT_EQ( "(protected)\n", hidden.out );
}

TEST_F( ConfigCommandTest, ProtectedValueIsStoredOnlyAsABlob ) {
    namespace fs = boost::filesystem;
    std::string const secret = "correct horse battery staple";

    // The key file is the user's own, readable by nobody else.
    struct stat key {};

    ASSERT_EQ( 0, ::stat( PathOf( ".korvel-user-key-encryption.key" ).c_str(), &key ) );
    EXPECT_EQ( 0600u, key.st_mode & 07777 );

    CommandResult set = RunDriver( { "set-protected", "Db.Password", secret } );
    ASSERT_EQ( 0, set.status ) << set.err;

    // Neither the database nor anything beside it holds the clear text; the row holds a blob.
    for ( fs::directory_entry const& entry : fs::directory_iterator( Folder() ) ) {
        if ( fs::is_regular_file( entry.path() ) ) {
            SCOPED_TRACE( entry.path().string() );
            EXPECT_EQ( std::string::npos, ReadFile( entry.path().string() ).find( secret ) );
            EXPECT_EQ( std::string::npos, ReadFile( entry.path().string() ).find( "horse" ) );
        }
    }
    {
        SQLiteDatabase db( DbPath() );
        SQLiteStatement row( db,
                             "SELECT value_string, protected_flag FROM app_config_config WHERE "
                             "key = 'Db.Password'" );
        ASSERT_TRUE( row.FetchNext() );
        // A blob of the symmetric protector: Base64 of the bytes 08 03 12.
        EXPECT_EQ( 0u, row.GetColumnAsString( "value_string" ).rfind( "CAMS", 0 ) );
        EXPECT_EQ( 1, row.GetColumnAsInt32( "protected_flag" ) );
    }

    CommandResult clear = RunDriver( { "get-protected", "Db.Password" } );
    EXPECT_EQ( 0, clear.status ) << clear.err;
    EXPECT_EQ( secret + "\n", clear.out );
    CommandResult list = RunDriver( { "list" } );
    EXPECT_EQ( 0, list.status ) << list.err;
    EXPECT_EQ( "Keys:\n  - Db:\n    - Db.Password: (protected)\n", list.out );
    // This process reads it too: both use the key file in HOME.
    EXPECT_EQ( secret,
               StoredValue( "Db.Password" ).Get().GetProtectedString().GetUnsafeString().c_str() );
}

TEST_F( ConfigCommandTest, SetThenGetAcrossRunsOnTheSameFile ) {
    CommandResult set = RunDriver( { "set", "Server.Port", "8443" } );
    EXPECT_EQ( 0, set.status ) << set.err;
    EXPECT_EQ( "", set.out + set.err );
    // A negative number is a value word, not an option.
    EXPECT_EQ( 0, RunDriver( { "set", "Server.Name", "-5" } ).status );
    EXPECT_EQ( 0, RunDriver( { "set", "Server.Label", "--value=-x" } ).status );

    CommandResult get = RunDriver( { "get", "Server.Port" } );
    EXPECT_EQ( 0, get.status );
    EXPECT_EQ( "8443\n", get.out );
    EXPECT_EQ( "", get.err );

    CommandResult list = RunDriver( { "list" } );
    EXPECT_EQ( 0, list.status );
    EXPECT_EQ(
        "Keys:\n  - Server:\n    - Server.Label: -x\n    - Server.Name: 4294967291\n    - "
        "Server.Port: 8443\n",
        list.out );

    CommandResult unset = RunDriver( { "get", "Server.Missing" } );
    EXPECT_EQ( 0, unset.status );
    EXPECT_EQ( "", unset.out );
    EXPECT_EQ( "(not set)\n", unset.err );
}

TEST_F( ConfigCommandTest, FourthWordIsRefusedAndNothingIsStored ) {
    CommandResult result = RunDriver( { "set", "Key", "two", "words" } );
    EXPECT_EQ( 1, result.status );
    EXPECT_EQ( 0u, result.err.rfind( "Invalid command line arguments: ", 0 ) ) << result.err;
    EXPECT_EQ( ExpectedDescription(), result.out );
    EXPECT_FALSE( StoredValue( "Key" ).Exists() );

    CommandResult bad = RunDriver( { "set-number", "Key", "0X1F" } );
    EXPECT_EQ( 1, bad.status );
    EXPECT_EQ(
        "Error applying configuration: InvalidNumericValue:  Failed to parse number from input: "
        "'0X1F'\n",
        bad.err );
}

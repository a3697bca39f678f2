// ChildProcessOptionsTest.cpp - child process options and the joining and splitting of command
// lines.

#include "Runtime/ChildProcessOptions.h"

#include <gtest/gtest.h>

namespace {

using Args = std::vector<std::string>;

TEST( CommandLineTest, ConstructQuotesOnlyWhatNeedsIt ) {
    struct {
        Args arguments;
        char const* line;
    } const cases[] = {
        { { "a", "b c", "d\"e" }, "a \"b c\" \"d\\\"e\"" },
        { { "a\\b" }, "\"a\\\\b\"" },
        { { "tab\there", "lf\nhere", "vt\vhere" }, "\"tab\there\" \"lf\nhere\" \"vt\vhere\"" },
        // An empty first argument adds nothing, not even the separator.
        { { "", "x" }, "x" },
        { { "x", "", "y" }, "x  y" },
        // Only the six characters are special.
        { { "'x", "$HOME", "cr\r" }, "'x $HOME cr\r" },
        { {}, "" },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.line );
        EXPECT_EQ( c.line, ConstructCommandLine( c.arguments ) );
    }
}

TEST( CommandLineTest, Parse ) {
    struct {
        char const* line;
        Args arguments;
    } const cases[] = {
        { "  \t ", {} },
        { "\"\"", { "" } },
        { "'a b' c", { "a b", "c" } },
        { "a\\ b", { "a b" } },
        { "\"ab\"cd", { "ab", "cd" } },
        { "a\"b c", { "a\"b", "c" } },
        { "a\nb c", { "a\nb", "c" } },
        { "\"a\\\"b\" 'c\\'d'", { "a\"b", "c'd" } },
        // An unclosed quote runs to the end; a trailing backslash stands for itself.
        { "\"open arg", { "open arg" } },
        { "x\\", { "x\\" } },
        { "'x", { "x" } },
        { "one\t\ttwo", { "one", "two" } },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.line );
        EXPECT_EQ( c.arguments, ParseCommandLine( c.line ) );
    }
}

TEST( CommandLineTest, ParseUndoesConstruct ) {
    Args const arguments = { "/bin/prog", "plain",     "with space", "back\\slash",
                             "quote\"d",  "new\nline", "it's",       "tab\t" };
    EXPECT_EQ( arguments, ParseCommandLine( ConstructCommandLine( arguments ) ) );
}

TEST( ChildProcessOptionsTest, CommandInBothForms ) {
    ChildProcessOptions fromText( "/bin/echo \"a b\" c" );
    EXPECT_EQ( "/bin/echo \"a b\" c", fromText.Command() );
    EXPECT_EQ( ( Args{ "/bin/echo", "a b", "c" } ), fromText.CommandVector() );

    ChildProcessOptions fromVector( Args{ "/bin/echo", "a b", "c" } );
    EXPECT_EQ( "/bin/echo \"a b\" c", fromVector.Command() );
    EXPECT_EQ( ( Args{ "/bin/echo", "a b", "c" } ), fromVector.CommandVector() );
}

TEST( ChildProcessOptionsTest, Defaults ) {
    ChildProcessOptions options( "/bin/true" );
    EXPECT_EQ( ChildProcessStdio::StdioType::Ignore, options.Stdin().Type() );
    EXPECT_EQ( ChildProcessStdio::StdioType::Ignore, options.Stdout().Type() );
    EXPECT_EQ( ChildProcessStdio::StdioType::Ignore, options.Stderr().Type() );
    EXPECT_TRUE( options.Env().empty() );
    EXPECT_FALSE( options.WorkingDir().Exists() );
    EXPECT_FALSE( options.UseProcessGroup() );
    EXPECT_FALSE( options.KillOnClose() );
    EXPECT_FALSE( options.UseNewConsoleHost() );
    EXPECT_FALSE( options.GetExtraPipeIn().Exists() );
    EXPECT_FALSE( options.GetExtraPipeOut().Exists() );
}

TEST( ChildProcessOptionsTest, StreamsRejectKindsTheyCannotTake ) {
    ChildProcessOptions options( "/bin/true" );
    options.Stdin( ChildProcessStdio::File( "/in" ) )
        .Stdout( ChildProcessStdio::Pipe() )
        .Stderr( ChildProcessStdio::RedirectToStdout() );

    EXPECT_THROW( options.Stdin( ChildProcessStdio::AppendFile( "/x" ) ),
                  InvalidChildProcessOption );
    EXPECT_THROW( options.Stdin( ChildProcessStdio::RedirectToStdout() ),
                  InvalidChildProcessOption );
    EXPECT_THROW( options.Stdout( ChildProcessStdio::RedirectToStdout() ),
                  InvalidChildProcessOption );

    // The rejected settings changed nothing.
    EXPECT_EQ( ChildProcessStdio::StdioType::File, options.Stdin().Type() );
    EXPECT_EQ( "/in", options.Stdin().FilePath() );
    EXPECT_EQ( ChildProcessStdio::StdioType::Pipe, options.Stdout().Type() );
    EXPECT_EQ( ChildProcessStdio::StdioType::RedirectToStdout, options.Stderr().Type() );
    EXPECT_EQ( std::string( "InvalidChildProcessOption" ), InvalidChildProcessOption().what() );
}

TEST( ChildProcessOptionsTest, EnvironmentAndOtherSettings ) {
    ChildProcessOptions options( "/bin/true" );
    options.Env( "A", "1" ).Env( "A", "2" ).Env( "B", "3" );
    EXPECT_EQ( ( std::map<std::string, std::string>{ { "A", "2" }, { "B", "3" } } ),
               options.Env() );
    options.Env( std::map<std::string, std::string>{ { "C", "4" } } );
    EXPECT_EQ( ( std::map<std::string, std::string>{ { "C", "4" } } ), options.Env() );
    options.Env( options.Env() );
    EXPECT_EQ( 1u, options.Env().size() );

    options.WorkingDir( "" ).UseProcessGroup( true ).KillOnClose( true ).UseNewConsoleHost( true );
    options.SetExtraPipeIn( "KORVEL_EXTRA_PIPE_IN" ).SetExtraPipeOut( "KORVEL_EXTRA_PIPE_OUT" );
    ASSERT_TRUE( options.WorkingDir().Exists() );
    EXPECT_EQ( "", options.WorkingDir().Get() );
    EXPECT_TRUE( options.UseProcessGroup() );
    EXPECT_TRUE( options.KillOnClose() );
    EXPECT_TRUE( options.UseNewConsoleHost() );
    EXPECT_EQ( "KORVEL_EXTRA_PIPE_IN", options.GetExtraPipeIn().Get() );
    EXPECT_EQ( "KORVEL_EXTRA_PIPE_OUT", options.GetExtraPipeOut().Get() );
}

}  // namespace

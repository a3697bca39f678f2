// ForkExecTest.cpp - exec argument arrays and starting programs by fork and exec.

#include "Runtime/Posix/ForkExec.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "Runtime/Posix/Pipe.h"

namespace {

std::vector<std::string> ToStrings( char* const* array ) {
    std::vector<std::string> strings;
    for ( ; *array != nullptr; ++array ) {
        strings.emplace_back( *array );
    }
    return strings;
}

// The children of the calling thread, as the kernel lists them.
std::string ChildrenOfThisThread() {
    std::ifstream file( "/proc/self/task/" + std::to_string( gettid() ) + "/children" );
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

int WaitForExit( int pid ) {
    int status = 0;
    while ( waitpid( pid, &status, 0 ) == -1 && errno == EINTR ) {
    }
    return status;
}

int const NO_STDIO[3] = { -1, -1, -1 };

int Start( std::vector<std::string> const& arguments,
           char const* workingDir = nullptr,
           int const* stdio = NO_STDIO,
           std::vector<int> const& inherited = {},
           bool processGroup = false ) {
    Unix::ExecArgs args( arguments, {}, Unix::ExecArgs::GetCurrentProcessEnvironment() );
    int fds[3] = { stdio[0], stdio[1], stdio[2] };
    return Unix::ForkExec( args.Arguments()[0], args.Arguments(), args.Environment(), workingDir,
                           fds, AllAsArray( inherited ), processGroup );
}

TEST( ExecArgsTest, ArgumentsAndMergedEnvironment ) {
    char a[] = "A=1";
    char b[] = "B=old";
    char bare[] = "BARE";
    char c[] = "C=x=y";
    char* current[] = { a, b, bare, c, nullptr };
    Unix::ExecArgs args( { "/bin/prog", "one", "" },
                         { { "B", "new" }, { "Z", "last" }, { "AA", "first" } }, current );
    EXPECT_EQ( ( std::vector<std::string>{ "/bin/prog", "one", "" } ),
               ToStrings( args.Arguments() ) );
    // Inherited entries keep their order; the options' entries follow in name order.
    EXPECT_EQ(
        ( std::vector<std::string>{ "A=1", "BARE", "C=x=y", "AA=first", "B=new", "Z=last" } ),
        ToStrings( args.Environment() ) );

    // An entry without "=" is dropped only when the whole entry is a name being set.
    Unix::ExecArgs replacing( { "/bin/prog" }, { { "BARE", "v" } }, current );
    EXPECT_EQ( ( std::vector<std::string>{ "A=1", "B=old", "C=x=y", "BARE=v" } ),
               ToStrings( replacing.Environment() ) );
}

TEST( ExecArgsTest, DroppedInheritedVariables ) {
    char preload[] = "LD_PRELOAD=/x.so";
    char path[] = "PATH=/bin";
    char py1[] = "PYTHONPATH=/p";
    char py2[] = "PYTHONHOME=/h";
    char pyish[] = "PYTHO=kept";
    char* current[] = { preload, path, py1, py2, pyish, nullptr };
    // A dropped name set explicitly still reaches the child.
    Unix::ExecArgs args( { "/bin/prog" }, { { "PYTHONHOME", "mine" } }, current,
                         { "LD_PRELOAD", "PYTHON*" } );
    EXPECT_EQ( ( std::vector<std::string>{ "PATH=/bin", "PYTHO=kept", "PYTHONHOME=mine" } ),
               ToStrings( args.Environment() ) );
}

TEST( ExecArgsTest, NoCommand ) {
    try {
        Unix::ExecArgs args( {}, {}, Unix::ExecArgs::GetCurrentProcessEnvironment() );
        FAIL();
    } catch ( Unix::CreateProcessException const& e ) {
        EXPECT_STREQ( "UnixRunCommand: Failed to create process: no command specified", e.what() );
    }
}

TEST( ForkExecTest, FailedStepsAreReportedAndTheChildIsReaped ) {
    int const badStdio[3] = { -1, 9999, -1 };

    struct {
        std::vector<std::string> arguments;
        char const* workingDir;
        int const* stdio;
        std::vector<int> inherited;
        char const* text;
    } const cases[] = {
        { { "/nonexistent/program" },
          nullptr,
          NO_STDIO,
          {},
          "ForkExecFailed:  Failed to execute \"/nonexistent/program\": ENOENT: No such file or "
          "directory" },
        // No search of PATH.
        { { "true" },
          nullptr,
          NO_STDIO,
          {},
          "ForkExecFailed:  Failed to execute \"true\": ENOENT: No such file or directory" },
        { { "/etc/passwd" },
          nullptr,
          NO_STDIO,
          {},
          "ForkExecFailed:  Failed to execute \"/etc/passwd\": EACCES: Permission denied" },
        { { "/bin/true" },
          "/nonexistent/folder",
          NO_STDIO,
          {},
          "ForkExecFailed:  Failed to set child working directory to \"/nonexistent/folder\": "
          "ENOENT: No such file or directory" },
        { { "/bin/true" },
          nullptr,
          badStdio,
          {},
          "ForkExecFailed:  Failed to set child stdio: EBADF: Bad file descriptor" },
        { { "/bin/true" },
          nullptr,
          NO_STDIO,
          { 9998 },
          "ForkExecFailed:  Failed to set inherited file descriptor: EBADF: Bad file descriptor" },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.text );
        std::string const before = ChildrenOfThisThread();
        try {
            Start( c.arguments, c.workingDir, c.stdio, c.inherited );
            ADD_FAILURE() << "started";
        } catch ( Unix::ForkExecFailed const& e ) {
            EXPECT_STREQ( c.text, e.what() );
        }
        EXPECT_EQ( before, ChildrenOfThisThread() );
    }
}

TEST( ForkExecTest, StartsWithStdioInheritedDescriptorsAndProcessGroup ) {
    auto output = Posix::CreatePipe();
    auto extra = Posix::CreatePipe();
    int const stdio[3] = { -1, output->WriteFd(), -1 };
    std::string const script =
        "echo out; echo extra >/proc/self/fd/" + std::to_string( extra->WriteFd() ) + "; exit 3";
    int const pid = Start( { "/bin/sh", "-c", script }, "/", stdio, { extra->WriteFd() }, true );
    EXPECT_EQ( pid, getpgid( pid ) );
    output->CloseWrite();
    extra->CloseWrite();
    int const status = WaitForExit( pid );
    ASSERT_TRUE( WIFEXITED( status ) );
    EXPECT_EQ( 3, WEXITSTATUS( status ) );

    char buffer[64];
    EXPECT_EQ( 4, read( output->ReadFd(), buffer, sizeof buffer ) );
    EXPECT_EQ( "out\n", std::string( buffer, 4 ) );
    EXPECT_EQ( 6, read( extra->ReadFd(), buffer, sizeof buffer ) );
    EXPECT_EQ( "extra\n", std::string( buffer, 6 ) );
}

TEST( ForkExecTest, WorkingFolderResolvesARelativeProgram ) {
    int const pid = Start( { "./true" }, "/bin" );
    int const status = WaitForExit( pid );
    ASSERT_TRUE( WIFEXITED( status ) );
    EXPECT_EQ( 0, WEXITSTATUS( status ) );
}

int FailingPoll( pollfd*, unsigned long, int ) {
    errno = ENOMEM;
    return -1;
}

int SilentPoll( pollfd*, unsigned long, int ) {
    return 0;
}

TEST( ForkExecTest, AFailedPollOfTheReportIsAFailure ) {
    std::string const before = ChildrenOfThisThread();
    Unix::SetReportPollForTesting( &FailingPoll );
    try {
        Start( { "/bin/sleep", "1000" } );
        ADD_FAILURE() << "started";
    } catch ( ErrnoException const& e ) {
        EXPECT_STREQ( "Failed to poll child process start report: ENOMEM: Cannot allocate memory",
                      e.what() );
        EXPECT_EQ( ENOMEM, e.ErrorNumber() );
    }
    Unix::SetReportPollForTesting( nullptr );
    EXPECT_EQ( before, ChildrenOfThisThread() );
}

// A report that has not come within the wait counts as a start; a later exec failure shows as
// exit status 127.
TEST( ForkExecTest, NoReportInTimeIsAStart ) {
    Unix::SetReportPollForTesting( &SilentPoll );
    int pid = -1;
    EXPECT_NO_THROW( pid = Start( { "/nonexistent/program" } ) );
    Unix::SetReportPollForTesting( nullptr );
    ASSERT_GT( pid, 0 );
    int const status = WaitForExit( pid );
    ASSERT_TRUE( WIFEXITED( status ) );
    EXPECT_EQ( 127, WEXITSTATUS( status ) );
}

}  // namespace

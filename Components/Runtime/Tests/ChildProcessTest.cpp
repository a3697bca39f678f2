// ChildProcessTest.cpp - POSIX child processes with real programs, their pipes, waits and kills.

#include "Runtime/Posix/ChildProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "Foundation/NumericConversion.h"
#include "Runtime/ChildProcessOptions.h"
#include "Runtime/Clock.h"
#include "Runtime/Posix/ChildProcessWaitThread.h"
#include "Runtime/Posix/ForkExec.h"
#include "Runtime/Posix/Pipe.h"
#include "Runtime/Posix/SignalAction.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/StopEvent.h"
#include "TestSupport/AssertionMatchers.h"
#include "TestSupport/CapturedLog.h"

namespace {

using Args = std::vector<std::string>;

std::string const BIG( 1 << 20, 'x' );

ConstOctetRange Bytes( std::string const& text ) {
    return AsOctets( text );
}

std::string ReadFile( std::string const& path ) {
    std::ifstream file( path );
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

class ChildProcessTest : public testing::Test {
protected:
    void SetUp() override {
        // As the service's signal set-up does: a reader that has gone shows up as EPIPE.
        Posix::InstallEmptySignalAction( SIGPIPE );
        char folder[] = "/tmp/ChildProcessTestXXXXXX";
        ASSERT_NE( nullptr, mkdtemp( folder ) );
        m_folder = folder;
    }

    void TearDown() override {
        std::string const command = "rm -rf " + m_folder;
        EXPECT_EQ( 0, system( command.c_str() ) );
    }

    Owned<ChildProcess*, DisposeByDeleting> Spawn( ChildProcessOptions const& options ) {
        return m_model.Spawn( options );
    }

    static ChildProcessOptions Shell( std::string const& script ) {
        return ChildProcessOptions( Args{ "/bin/sh", "-c", script } );
    }

    std::string ReadAll( ChildProcessSource& source, std::size_t cap = 1 << 24 ) {
        return source.ReadAll( cap, 30.0, m_clock, m_stop );
    }

    Posix::ThreadModel m_threadModel;
    CStandardClock m_clock;
    Unix::ChildProcessModel m_model{ m_clock, m_threadModel };
    StopEvent m_stop;
    std::string m_folder;
};

TEST_F( ChildProcessTest, PipesCarryStdinStdoutAndStderr ) {
    auto child = Spawn( Shell( "read line; echo \"out $line\"; echo err >&2; cat" )
                            .Stdin( ChildProcessStdio::Pipe() )
                            .Stdout( ChildProcessStdio::Pipe() )
                            .Stderr( ChildProcessStdio::Pipe() ) );
    child->Stdin().WriteAndEnd( Bytes( "one\nrest" ), 30.0, m_stop );
    EXPECT_EQ( "out one\nrest", ReadAll( child->Stdout() ) );
    EXPECT_EQ( "err\n", ReadAll( child->Stderr() ) );
    EXPECT_TRUE( child->WaitFor( 30.0 ) );
    EXPECT_EQ( 0, child->ExitCode().Get() );
    ASSERT_TRUE( child->Times().Exists() );
    EXPECT_GE( child->Times().Get().userTime.Seconds(), 0.0 );
    EXPECT_EQ( 0u, child->Times().Get().readBytes );
    EXPECT_FALSE( child->TotalProcessesInGroup().Exists() );

    // A source at end of data answers at once.
    EXPECT_TRUE( child->Stdout().endOfData );
    EXPECT_EQ( "", child->Stdout().ReadAll( 0, 0.0, m_clock, m_stop ) );
}

TEST_F( ChildProcessTest, StreamsThatAreNotPipes ) {
    auto child = Spawn( Shell( "echo both; echo both-err >&2" )
                            .Stdout( ChildProcessStdio::Pipe() )
                            .Stderr( ChildProcessStdio::RedirectToStdout() ) );
    EXPECT_EQ( "both\nboth-err\n", ReadAll( child->Stdout() ) );
    EXPECT_THROW( child->Stderr(), StderrIsNotAPipe );
    EXPECT_THROW( child->Stdin(), StdinIsNotAPipe );
    EXPECT_TRUE( child->WaitFor( 30.0 ) );

    auto ignored = Spawn( ChildProcessOptions( "/bin/true" ) );
    EXPECT_THROW( ignored->Stdout(), StdoutIsNotAPipe );
    CapturedLog log;
    Assertions::SilenceAssertionFailure( true );
    EXPECT_ASSERTION_FAILURE( ignored->ExtraPipeIn(), "m_extraPipeIn.Get() != nullptr" );
    EXPECT_ASSERTION_FAILURE( ignored->ExtraPipeOut(), "m_extraPipeOut.Get() != nullptr" );
    Assertions::SilenceAssertionFailure( false );
    EXPECT_TRUE( ignored->WaitFor( 30.0 ) );
}

TEST_F( ChildProcessTest, FilesForStdinStdoutAndStderr ) {
    mode_t const previous = umask( 027 );
    std::string const input = m_folder + "/in";
    std::string const output = m_folder + "/out";
    std::string const log = m_folder + "/log";
    std::ofstream( input ) << "from file\n";
    std::ofstream( output ) << "old content that is longer\n";
    std::ofstream( log ) << "kept\n";

    auto child = Spawn( Shell( "cat; echo appended >&2" )
                            .Stdin( ChildProcessStdio::File( input ) )
                            .Stdout( ChildProcessStdio::File( output ) )
                            .Stderr( ChildProcessStdio::AppendFile( log ) ) );
    EXPECT_TRUE( child->WaitFor( 30.0 ) );
    EXPECT_EQ( "from file\n", ReadFile( output ) );
    EXPECT_EQ( "kept\nappended\n", ReadFile( log ) );

    std::string const created = m_folder + "/created";
    auto creating = Spawn( Shell( "echo new" ).Stdout( ChildProcessStdio::AppendFile( created ) ) );
    EXPECT_TRUE( creating->WaitFor( 30.0 ) );
    struct stat info = {};
    ASSERT_EQ( 0, stat( created.c_str(), &info ) );
    EXPECT_EQ( 0640u, info.st_mode & 0777 );
    umask( previous );

    // A file that cannot be opened fails before anything starts.
    EXPECT_THROW( Spawn( ChildProcessOptions( "/bin/true" )
                             .Stdin( ChildProcessStdio::File( m_folder + "/missing" ) ) ),
                  ErrnoException );
}

// dash redirects only descriptors 0 to 9, so the scripts open the inherited ones by path.
TEST_F( ChildProcessTest, ExtraPipesAreAnnouncedInTheEnvironment ) {
    auto child =
        Spawn( Shell( "read line </proc/self/fd/$KORVEL_EXTRA_PIPE_IN; echo \"got $line "
                      "$KORVEL_EXTRA_PIPE_IN $OTHER\" >/proc/self/fd/$KORVEL_EXTRA_PIPE_OUT" )
                   .Env( "KORVEL_EXTRA_PIPE_IN", "overridden" )
                   .Env( "OTHER", "kept" )
                   .SetExtraPipeIn( "KORVEL_EXTRA_PIPE_IN" )
                   .SetExtraPipeOut( "KORVEL_EXTRA_PIPE_OUT" ) );
    child->ExtraPipeIn().WriteAndEnd( Bytes( "ping\n" ), 30.0, m_stop );
    std::string const reply = ReadAll( child->ExtraPipeOut() );
    int fd = -1;
    ASSERT_EQ( 1, sscanf( reply.c_str(), "got ping %d kept\n", &fd ) ) << reply;
    EXPECT_GT( fd, 2 );
    EXPECT_TRUE( child->WaitFor( 30.0 ) );
    EXPECT_EQ( 0, child->ExitCode().Get() );
}

TEST_F( ChildProcessTest, ExitCodes ) {
    auto three = Spawn( Shell( "exit 3" ) );
    EXPECT_TRUE( three->WaitFor( 30.0 ) );
    EXPECT_EQ( 3, three->ExitCode().Get() );
    // Waiting again answers from what was stored.
    EXPECT_TRUE( three->WaitFor( 0.0 ) );
    EXPECT_TRUE( three->Kill() );
    EXPECT_EQ( 3, three->ExitCode().Get() );

    auto signalled = Spawn( Shell( "kill -9 $$" ) );
    EXPECT_TRUE( signalled->WaitFor( 30.0 ) );
    EXPECT_EQ( 1, signalled->ExitCode().Get() );

    auto killed = Spawn( ChildProcessOptions( Args{ "/bin/sleep", "1000" } ) );
    EXPECT_FALSE( killed->ExitCode().Exists() );
    EXPECT_FALSE( killed->Times().Exists() );
    EXPECT_TRUE( killed->Kill() );
    EXPECT_FALSE( killed->ExitCode().Exists() );
    EXPECT_TRUE( killed->Times().Exists() );
    EXPECT_EQ( -1, kill( killed->GetProcessId(), 0 ) );
}

TEST_F( ChildProcessTest, WaitForEndsOnTimeOutOrStopAndTheChildKeepsRunning ) {
    auto child =
        Spawn( ChildProcessOptions( Args{ "/bin/cat" } ).Stdin( ChildProcessStdio::Pipe() ) );
    EXPECT_FALSE( child->WaitFor( 0.0 ) );
    EXPECT_FALSE( child->WaitFor( 0.05 ) );
    StopEvent stopped;
    stopped.RequestStop();
    EXPECT_FALSE( child->WaitFor( 1e6, stopped ) );
    StopEvent later;
    std::thread stopper( [&] { later.RequestStop(); } );
    EXPECT_FALSE( child->WaitFor( 1e6, later ) );
    stopper.join();
    EXPECT_FALSE( child->ExitCode().Exists() );
    // Refused on the caller's thread, so the shared wait thread never sees it.
    using NaNTimeOut = ConversionLostNaN<int, double>;
    EXPECT_THROW( child->WaitFor( std::nan( "" ) ), NaNTimeOut );

    child->Stdin().End();
    EXPECT_TRUE( child->WaitFor( 30.0, m_stop ) );
    EXPECT_EQ( 0, child->ExitCode().Get() );
}

TEST_F( ChildProcessTest, KillWithAProcessGroupEndsTheDescendants ) {
    auto child = Spawn( Shell( "/bin/sleep 1000 & echo started; wait" )
                            .UseProcessGroup( true )
                            .Stdout( ChildProcessStdio::Pipe() ) );
    char buffer[8];
    std::size_t got = 0;
    while ( got < 8 ) {
        got += child->Stdout().ReadSome(
            Range<unsigned char*>( reinterpret_cast<unsigned char*>( buffer ) + got,
                                   reinterpret_cast<unsigned char*>( buffer ) + 8 ),
            30.0, m_stop );
    }
    EXPECT_EQ( child->GetProcessId(), getpgid( child->GetProcessId() ) );
    EXPECT_TRUE( child->Kill() );
    // The sleeping grandchild held the pipe too: end of data means it has gone as well.
    EXPECT_EQ( "", ReadAll( child->Stdout() ) );
    EXPECT_FALSE( child->ExitCode().Exists() );
}

TEST_F( ChildProcessTest, KillOnCloseAndChildrenLeftRunning ) {
    int killedPid = -1;
    {
        auto child =
            Spawn( ChildProcessOptions( Args{ "/bin/sleep", "1000" } ).KillOnClose( true ) );
        killedPid = child->GetProcessId();
    }
    EXPECT_EQ( -1, kill( killedPid, 0 ) );
    EXPECT_EQ( ESRCH, errno );

    int leftPid = -1;
    {
        auto child = Spawn( ChildProcessOptions( Args{ "/bin/sleep", "1000" } ) );
        leftPid = child->GetProcessId();
    }
    // Dropped without kill on close: still running.
    EXPECT_EQ( 0, kill( leftPid, 0 ) );
    ASSERT_EQ( 0, kill( leftPid, SIGKILL ) );
    siginfo_t info = {};
    // Waits for the exit without reaping; ECHILD when the wait thread was quicker.
    while ( waitid( P_PID, leftPid, &info, WEXITED | WNOWAIT ) == -1 && errno == EINTR ) {
    }
    // Every pass of the wait thread reaps the abandoned children before it looks at requests,
    // so once a later request completes, the exited child is gone, not a zombie.
    auto later = Spawn( ChildProcessOptions( "/bin/true" ) );
    EXPECT_TRUE( later->WaitFor( 30.0 ) );
    EXPECT_EQ( -1, kill( leftPid, 0 ) );
    EXPECT_EQ( ESRCH, errno );
}

TEST_F( ChildProcessTest, ReadAllLimitsTimeOutsAndStops ) {
    auto exact = Spawn( Shell( "printf 12345" ).Stdout( ChildProcessStdio::Pipe() ) );
    EXPECT_EQ( "12345", ReadAll( exact->Stdout(), 5 ) );
    auto over = Spawn( Shell( "printf 12345" ).Stdout( ChildProcessStdio::Pipe() ) );
    try {
        ReadAll( over->Stdout(), 4 );
        FAIL();
    } catch ( DetailedException const& e ) {
        EXPECT_STREQ( "Data read from pipe is too large", e.what() );
    }

    auto silent = Spawn( ChildProcessOptions( Args{ "/bin/cat" } )
                             .Stdin( ChildProcessStdio::Pipe() )
                             .Stdout( ChildProcessStdio::Pipe() ) );
    try {
        silent->Stdout().ReadAll( 100, 0.05, m_clock, m_stop );
        FAIL();
    } catch ( DetailedException const& e ) {
        EXPECT_STREQ( "Timed out reading from pipe", e.what() );
    }
    StopEvent stopped;
    stopped.RequestStop();
    unsigned char buffer[16];
    EXPECT_EQ( 0u, silent->Stdout().ReadSome( Range<unsigned char*>( buffer, buffer + 16 ), 1e6,
                                              stopped ) );
    EXPECT_FALSE( silent->Stdout().endOfData );
    try {
        silent->Stdout().ReadAll( 100, 1e6, m_clock, stopped );
        FAIL();
    } catch ( DetailedException const& e ) {
        EXPECT_STREQ( "Stopped while reading from pipe", e.what() );
    }
    silent->Stdin().End();
    EXPECT_EQ( "", ReadAll( silent->Stdout() ) );
    EXPECT_TRUE( silent->WaitFor( 30.0 ) );
}

// A child that stops reading must cost the writer no more than its time-out or a stop.
TEST_F( ChildProcessTest, WritingToAChildThatDoesNotReadEndsOnTimeOutOrStop ) {
    auto child = Spawn( ChildProcessOptions( Args{ "/bin/sleep", "1000" } )
                            .Stdin( ChildProcessStdio::Pipe() )
                            .KillOnClose( true ) );
    try {
        child->Stdin().WriteAndEnd( Bytes( BIG ), 0.2, m_stop );
        FAIL();
    } catch ( DetailedException const& e ) {
        EXPECT_STREQ( "Timed out writing to pipe", e.what() );
    }
    StopEvent stop;
    std::thread stopper( [&] { stop.RequestStop(); } );
    EXPECT_FALSE( child->Stdin().Write( Bytes( BIG ), 1e6, stop ) );
    stopper.join();
    try {
        child->Stdin().WriteAndEnd( Bytes( BIG ), 1e6, stop );
        FAIL();
    } catch ( DetailedException const& e ) {
        EXPECT_STREQ( "Stopped while writing to pipe", e.what() );
    }
    EXPECT_TRUE( child->Stdin().Write( ConstOctetRange(), 0.0, stop ) );
}

TEST_F( ChildProcessTest, WritingToAChildThatClosedItsInputIsABrokenPipe ) {
    auto child = Spawn( ChildProcessOptions( "/bin/true" ).Stdin( ChildProcessStdio::Pipe() ) );
    EXPECT_TRUE( child->WaitFor( 30.0 ) );
    try {
        child->Stdin().WriteAndEnd( Bytes( "late" ), 30.0, m_stop );
        FAIL();
    } catch ( BrokenPipe const& e ) {
        EXPECT_STREQ( "Failed to write to child process pipe: EPIPE: Broken pipe", e.what() );
    }
}

TEST_F( ChildProcessTest, StartFailures ) {
    struct {
        ChildProcessOptions options;
        char const* text;
    } const cases[] = {
        { ChildProcessOptions( "/bin/true" ).WorkingDir( "" ),
          "ForkExecFailed:  Failed to set child working directory to \"\": ENOENT: No such file or "
          "directory" },
        { ChildProcessOptions( "true" ),
          "ForkExecFailed:  Failed to execute \"true\": ENOENT: No such file or directory" },
        { ChildProcessOptions( "" ),
          "UnixRunCommand: Failed to create process: no command specified" },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.text );
        try {
            Spawn( c.options );
            ADD_FAILURE() << "started";
        } catch ( DetailedException const& e ) {
            EXPECT_STREQ( c.text, e.what() );
        }
    }
    // A bare name is found only in the child's working folder.
    auto found = Spawn( ChildProcessOptions( "true" ).WorkingDir( "/bin" ) );
    EXPECT_TRUE( found->WaitFor( 30.0 ) );
    EXPECT_EQ( 0, found->ExitCode().Get() );
}

TEST_F( ChildProcessTest, TakingTheExtraPipesAnnouncedByAParent ) {
    struct {
        char const* value;
        char const* text;
    } const cases[] = {
        { nullptr,
          "Failed to read pipe enviroment variable KORVEL_TEST_PIPE: value does not exist" },
        { "5 ", "Failed to read pipe environment variable as an integer: 5 " },
        { "x", "Failed to read pipe environment variable as an integer: x" },
        { "9997", "Failed to make file descriptor close-exec: EBADF: Bad file descriptor" },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.text );
        if ( c.value == nullptr ) {
            unsetenv( "KORVEL_TEST_PIPE" );
        } else {
            setenv( "KORVEL_TEST_PIPE", c.value, 1 );
        }
        try {
            m_model.TakeExtraPipeOut( "KORVEL_TEST_PIPE" );
            ADD_FAILURE() << "taken";
        } catch ( DetailedException const& e ) {
            EXPECT_STREQ( c.text, e.what() );
        }
    }

    auto pipe = Posix::CreatePipe();
    setenv( "KORVEL_TEST_PIPE", std::to_string( pipe->ReadFd() ).c_str(), 1 );
    auto in = m_model.TakeExtraPipeIn( "KORVEL_TEST_PIPE" );
    pipe->TakeRead().Release();
    setenv( "KORVEL_TEST_PIPE", std::to_string( pipe->WriteFd() ).c_str(), 1 );
    auto out = m_model.TakeExtraPipeOut( "KORVEL_TEST_PIPE" );
    pipe->TakeWrite().Release();
    unsetenv( "KORVEL_TEST_PIPE" );
    out->WriteAndEnd( Bytes( "through" ), 30.0, m_stop );
    EXPECT_EQ( "through", ReadAll( *in ) );
}

TEST_F( ChildProcessTest, OwnStdoutStaysBlocking ) {
    auto pipe = Posix::CreatePipe();
    int const saved = dup( 1 );
    ASSERT_NE( -1, dup2( pipe->WriteFd(), 1 ) );
    {
        auto out = m_model.Stdout();
        EXPECT_EQ( 0, fcntl( 1, F_GETFL ) & O_NONBLOCK );
        out->WriteAndEnd( Bytes( "own" ), 30.0, m_stop );
    }
    dup2( saved, 1 );
    close( saved );
    pipe->CloseWrite();
    char buffer[8];
    EXPECT_EQ( 3, read( pipe->ReadFd(), buffer, sizeof buffer ) );
    EXPECT_EQ( "own", std::string( buffer, 3 ) );
    EXPECT_NE( nullptr, m_model.Stdin().Get() );
}

TEST_F( ChildProcessTest, ModelsShareTheOneWaitThread ) {
    CapturedLog log;
    Assertions::SilenceAssertionFailure( true );
    EXPECT_ASSERTION_FAILURE( Unix::ChildProcessModel( m_clock, m_threadModel ), "firstInstance" );
    Assertions::SilenceAssertionFailure( false );
    Unix::ChildProcessModel sharing( m_clock, m_threadModel,
                                     ::ChildProcessModel::UseGlobalWaitThread() );
    auto child = sharing.Spawn( ChildProcessOptions( "/bin/true" ) );
    EXPECT_TRUE( child->WaitFor( 30.0 ) );
}

}  // namespace

namespace {

// True once the process is neither running nor a zombie; gives up after 30 s.
bool AwaitGone( int pid ) {
    for ( int i = 0; i < 3000; ++i ) {
        if ( kill( pid, 0 ) == -1 && errno == ESRCH ) {
            return true;
        }
        std::this_thread::sleep_for( std::chrono::milliseconds( 10 ) );
    }
    return false;
}

// Handles and their model go in either order; every child is reaped once it ends, also after the
// model and its wait thread have gone.
TEST( ChildProcessLifetimeTest, HandlesMayOutliveTheirModelAndNoChildIsLeftAZombie ) {
    CapturedLog log;
    Posix::ThreadModel threadModel;
    CStandardClock clock;

    // The handle goes after the model, its child still running.
    int pid = -1;
    {
        auto model = std::make_unique<Unix::ChildProcessModel>( clock, threadModel );
        auto child = model->Spawn( ChildProcessOptions( Args{ "/bin/sleep", "1" } ) );
        pid = child->GetProcessId();
        model.reset();
        EXPECT_EQ( 0, kill( pid, 0 ) );
        // With no wait thread left, a timed wait is a programming error, not a use of freed memory.
        Assertions::SilenceAssertionFailure( true );
        EXPECT_ASSERTION_FAILURE( child->WaitFor( 0.0 ), "*thread != nullptr" );
        Assertions::SilenceAssertionFailure( false );
    }
    EXPECT_TRUE( AwaitGone( pid ) );

    // The handle is dropped first, and the model goes while the child still runs.
    {
        auto model = std::make_unique<Unix::ChildProcessModel>( clock, threadModel );
        pid = model->Spawn( ChildProcessOptions( Args{ "/bin/sleep", "1" } ) )->GetProcessId();
    }
    EXPECT_EQ( 0, kill( pid, 0 ) );
    EXPECT_TRUE( AwaitGone( pid ) );

    // A child that has ended when the model goes is reaped before the model has gone.
    {
        auto model = std::make_unique<Unix::ChildProcessModel>( clock, threadModel );
        pid = model->Spawn( ChildProcessOptions( "/bin/true" ) )->GetProcessId();
        siginfo_t info = {};
        // Waits for the exit without reaping; ECHILD when the wait thread was quicker.
        while ( waitid( P_PID, pid, &info, WEXITED | WNOWAIT ) == -1 && errno == EINTR ) {
        }
    }
    EXPECT_EQ( -1, kill( pid, 0 ) );
    EXPECT_EQ( ESRCH, errno );
}

}  // namespace

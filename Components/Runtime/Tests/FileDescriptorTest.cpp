// FileDescriptorTest.cpp - tests of owned descriptors, pipes, descriptor controls and signal
// actions.

#include "Runtime/Posix/FileDescriptor.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "Foundation/Exceptions.h"
#include "Runtime/Posix/Pipe.h"
#include "Runtime/Posix/SignalAction.h"

namespace {

bool IsOpen( int fd ) {
    return fcntl( fd, F_GETFD ) != -1;
}

bool IsCloseOnExec( int fd ) {
    return ( Posix::BasicFileControl( fd, F_GETFD ) & FD_CLOEXEC ) != 0;
}

TEST( FileDescriptorTest, OpenFileIsCloseOnExecAndQuotesTheMissingPath ) {
    {
        Posix::OwnedFileDescriptor fd = Posix::OpenFile( "/dev/null", O_RDONLY );
        EXPECT_TRUE( fd.Get().IsValid() );
        EXPECT_TRUE( IsCloseOnExec( fd.Get().Value() ) );
    }
    try {
        Posix::OpenFile( "/nonexistent/korvel file", O_RDONLY );
        ADD_FAILURE() << "opened a missing file";
    } catch ( ErrnoException const& e ) {
        EXPECT_EQ( ENOENT, e.ErrorNumber() );
        EXPECT_EQ( "Failed to open file \"/nonexistent/korvel file\": " + ErrnoToString( ENOENT ),
                   e.what() );
    }
}

TEST( FileDescriptorTest, OwnedDescriptorClosesOnceAndMovesAway ) {
    int raw;
    {
        Posix::OwnedFileDescriptor fd =
            Seize<Posix::FileDescriptor>( open( "/dev/null", O_RDONLY ) );
        raw = fd.Get().Value();
        Posix::OwnedFileDescriptor moved( std::move( fd ) );
        EXPECT_EQ( -1, fd.Get().Value() );
        EXPECT_TRUE( IsOpen( raw ) );
    }
    EXPECT_FALSE( IsOpen( raw ) );
}

TEST( FileDescriptorTest, PipeEndsCloseAndHandOver ) {
    auto pipe = Posix::CreatePipe();
    int const readFd = pipe->ReadFd();
    EXPECT_TRUE( IsCloseOnExec( readFd ) );
    EXPECT_TRUE( IsCloseOnExec( pipe->WriteFd() ) );

    Posix::OwnedFileDescriptor taken = pipe->TakeWrite();
    EXPECT_EQ( -1, pipe->WriteFd() );
    pipe->CloseRead();
    EXPECT_EQ( -1, pipe->ReadFd() );
    EXPECT_FALSE( IsOpen( readFd ) );
    pipe.Reset();
    EXPECT_TRUE( IsOpen( taken.Get().Value() ) );
}

TEST( FileDescriptorTest, ControlsSetFlagsAndReportFailures ) {
    auto pipe = Posix::CreatePipe();
    int const plain = dup( pipe->ReadFd() );
    Posix::OwnedFileDescriptor owned( plain );
    EXPECT_FALSE( IsCloseOnExec( plain ) );
    Posix::SetCloseExec( plain );
    EXPECT_TRUE( IsCloseOnExec( plain ) );
    Posix::SetNonBlocking( plain );
    EXPECT_NE( 0, Posix::BasicFileControl( plain, F_GETFL ) & O_NONBLOCK );

    struct Case {
        char const* text;
        void ( *call )();
    };

    Case const cases[] = {
        { "Failed on fcntl", [] { Posix::BasicFileControl( -1, F_GETFD ); } },
        { "Failed on fcntl", [] { Posix::BasicFileControl( -1, F_SETFD, FD_CLOEXEC ); } },
        { "Failed to make file descriptor close-exec", [] { Posix::SetCloseExec( -1 ); } },
        { "Failed to make file descriptor non-blocking", [] { Posix::SetNonBlocking( -1 ); } },
    };
    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.text );
        try {
            c.call();
            ADD_FAILURE() << "no failure";
        } catch ( ErrnoException const& e ) {
            EXPECT_EQ( std::string( c.text ) + ": " + ErrnoToString( EBADF ), e.what() );
        }
    }
}

TEST( FileDescriptorTest, UmaskClosesGroupWriteAndOthers ) {
    mode_t const previous = umask( 0 );
    Posix::SetKorvelUmask();
    EXPECT_EQ( 027u, umask( previous ) );
}

void CountingHandler( int ) {}

TEST( SignalActionTest, InstallKeepsThePreviousActionAndReportsFailure ) {
    struct sigaction original;
    Posix::InstallSignalAction( SIGUSR2, &CountingHandler, &original );
    struct sigaction previous;
    Posix::InstallEmptySignalAction( SIGUSR2 );
    Posix::InstallSignalAction( SIGUSR2, &CountingHandler, &previous );
    EXPECT_NE( &CountingHandler, previous.sa_handler );
    struct sigaction current;
    sigaction( SIGUSR2, nullptr, &current );
    EXPECT_EQ( &CountingHandler, current.sa_handler );
    // No automatic restart: interrupted calls fail with EINTR.
    EXPECT_EQ( 0, current.sa_flags & SA_RESTART );
    sigaction( SIGUSR2, &original, nullptr );

    try {
        Posix::InstallSignalAction( SIGKILL, &CountingHandler );
        ADD_FAILURE() << "installed a handler for SIGKILL";
    } catch ( ErrnoException const& e ) {
        EXPECT_EQ( "Failed set signal handler for signal 9: " + ErrnoToString( EINVAL ), e.what() );
    }
}

}  // namespace

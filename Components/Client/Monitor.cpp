// Monitor.cpp - the monitor role: verifies, loads and hosts the client-extension library.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include "Client/ControlCommand.h"
#include "Client/SenderService.h"
#include "Config/AppConfig.h"
#include "Cryptosystem/FileSignatures.h"
#include "Cryptosystem/Keys.h"
#include "Cryptosystem/KorvelCryptosystemStartup.h"
#include "ExtensionSdk/ExtensionBuffer.h"
#include "Foundation/Assertions.h"
#include "Foundation/DynamicLibrary.h"
#include "Foundation/Exceptions.h"
#include "Foundation/ExecutableInfo.h"
#include "Foundation/LogStream.h"
#include "Foundation/OctetRangeSource.h"
#include "Protobuf/KorvelClientExtensionsController.pb.h"
#include "Runtime/Cryptosystem.h"
#include "Runtime/MainWorkSchedule.h"
#include "Runtime/StopEvent.h"

namespace fs = boost::filesystem;
namespace controller = korvel::client_extensions::controller;
using korvel::client_extensions::api::ProtobufMsg;
using korvel::client_extensions::api::ProtobufSender;

namespace {

void ( *g_extensionVerifiedHook )() = nullptr;

// A descriptor closed when it goes.
class OpenFile {
public:
    explicit OpenFile( int fd ) : m_fd( fd ) {}

    ~OpenFile() {
        if ( m_fd >= 0 ) {
            ::close( m_fd );
        }
    }

    OpenFile( OpenFile const& ) = delete;
    OpenFile& operator=( OpenFile const& ) = delete;

    int Get() const { return m_fd; }

private:
    int m_fd;
};

// Opens the library once, checks who may have written it and its signature over the bytes of
// that descriptor, and loads exactly those bytes: a file put in its place afterwards is never the
// one loaded.
Owned<DynamicLibrary*> VerifyAndLoad( std::string const& libraryPath,
                                      std::string const& signaturePath ) {
    OpenFile const file( ::open( libraryPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW ) );
    if ( file.Get() < 0 ) {
        throw ErrnoException( "Unable to open library", errno );
    }

    struct stat status {};

    if ( ::fstat( file.Get(), &status ) != 0 ) {
        throw ErrnoException( "Unable to read library status", errno );
    }
    if ( !S_ISREG( status.st_mode ) ) {
        throw DetailedException( ": not a regular file" );
    }
    if ( status.st_uid != 0 && status.st_uid != ::geteuid() ) {
        throw DetailedException( ": not owned by root or the current user" );
    }
    if ( ( status.st_mode & ( S_IWGRP | S_IWOTH ) ) != 0 ) {
        throw DetailedException( ": writable by group or others" );
    }

    std::string const keyBytes = KorvelCryptoSignerPublicKeyString();
    if ( keyBytes.empty() ) {
        throw DetailedException( ": no signer key is installed" );
    }
    OctetRangeSource keySource( AsOctets( keyBytes ) );
    Owned<PublicKey*, DisposeByDeleting> const key(
        KorvelCryptosystem()->NewPublicKey( keySource ) );
    ValidateSignature( *KorvelCryptosystem(), file.Get(), signaturePath, *key );
    if ( g_extensionVerifiedHook != nullptr ) {
        g_extensionVerifiedHook();
    }
    return DynamicLibrary::Load( "/proc/self/fd/" + std::to_string( file.Get() ) );
}

}  // namespace

void SenderService::SetExtensionVerifiedHookForTesting( void ( *hook )() ) {
    g_extensionVerifiedHook = hook;
}

int SenderService::RunMonitor() {
    std::string const folder =
        GetAppConfig().GetStringOr( "Path", ExecutableInfo::GetExecutableFolderPath() );
    boost::system::error_code error;
    fs::create_directories( folder, error );
    StartLogging( true, folder + "/Logs" );
    KORVEL_LOG( 0, "Begin Log (monitor)" << std::endl );

    int exitCode = 0;
    Owned<Thread*, DisposeByDeleting> watchdog;
    Owned<ChildProcessSource*, DisposeByDeleting> standardInput;
    try {
        TimeDifference const limit = GetResetTimes().monitor * 2;
        standardInput = m_childProcessModel.Stdin();
        ChildProcessSource& source = *standardInput;
        switch ( GetMonitorMode() ) {
        case 1:
            m_CXScheduler = std::make_unique<MainWorkSchedule>(
                m_clock, m_threadModel, 0, 0, MainWorkSchedule::kNoCapacityLimit );
            watchdog = m_threadModel.NewThread( [this, limit, &source] {
                WaitForParentStopRequestForMonitor( limit, m_stopEvent, source );
            } );
            exitCode = CallClientExtensions();
            break;
        case 2:
            watchdog = m_threadModel.NewThread( [this, limit, &source] {
                WaitForParentStopRequest( limit, m_stopEvent, source );
            } );
            exitCode = CallVexilLegacyMonitor();
            break;
        default:
            exitCode = 0;
            break;
        }
    } catch ( ... ) {
        KORVEL_LOG(
            0, "Mon:Caught top top level exception: " << WhatOfCaughtException() << std::endl );
        exitCode = 1;
    }
    m_stopEvent.RequestStop();
    watchdog.Reset();
    standardInput.Reset();
    KORVEL_LOG( 0, "End Log (monitor) rc=" << exitCode << std::endl );
    return exitCode;
}

int SenderService::CallClientExtensions() {
    std::string const libraryPath = GetExtensionLibraryPath();
    std::string const signaturePath = GetExtensionSignaturePath();
    boost::system::error_code error;
    if ( !fs::exists( fs::symlink_status( libraryPath, error ) ) ||
         !fs::exists( fs::symlink_status( signaturePath, error ) ) ) {
        KORVEL_LOG( 0,
                    "Mon: " << libraryPath << " or signature file does not exist." << std::endl );
        return 1;
    }

    Owned<DynamicLibrary*> frameworkDll;
    try {
        frameworkDll = VerifyAndLoad( libraryPath, signaturePath );
    } catch ( ... ) {
        KORVEL_LOG( 20, "Mon:Failed to validate " << fs::path( libraryPath ).filename().string()
                                                  << WhatOfCaughtException() << std::endl );
        return 1;
    }

    try {
        KORVEL_ASSERT( m_CXScheduler.get() );
        KORVEL_ASSERT( frameworkDll.Get() );
        korvel_ext_initialize_fn initialize = nullptr;
        frameworkDll->LoadSymbol( initialize, "cx_initialize" );
        void* extensionContext = nullptr;
        korvel_ext_call_fn extensionReceive = nullptr;
        if ( initialize( this, &SenderService::RecvFromCXFramework, &extensionContext,
                         &extensionReceive ) != 0 ) {
            throw DetailedException( "framework failed initialization call" );
        }
        if ( extensionContext == nullptr || extensionReceive == nullptr ) {
            throw DetailedException( "framework did not provide callback info" );
        }
        ProtobufSender sender( extensionContext, extensionReceive );
        {
            controller::CommandIn start;
            start.mutable_start();
            controller::CommandOut reply;
            sender.Send( start, reply );
        }
        m_CXScheduler->RunToCompletion();
        {
            controller::CommandIn stop;
            stop.mutable_stop();
            controller::CommandOut reply;
            sender.Send( stop, reply );
        }
        frameworkDll.Reset();
        return 0;
    } catch ( ... ) {
        KORVEL_LOG( 0, "Mon:Caught top level exception from ClientExtensions: "
                           << WhatOfCaughtException() << std::endl );
        frameworkDll.Reset();
        return 1;
    }
}

int SenderService::RecvFromCXFramework( void* context,
                                        korvel_ext_buffer const* in,
                                        korvel_ext_buffer* out ) {
    try {
        auto* self = static_cast<SenderService*>( context );
        controller::CommandIn const command = ReadControlCommand( *in );
        if ( command.command_case() != controller::CommandIn::kRestart ) {
            throw DetailedException( "command not implemented" );
        }
        KORVEL_LOG( 20, "Mon:Restart requested from CX framework" << std::endl );
        KORVEL_ASSERT( self->m_CXScheduler.get() );
        PushQuit( *self->m_CXScheduler );
        ProtobufMsg::CopyFrom( controller::CommandOut(), *out );
        return 0;
    } catch ( ... ) {
        KORVEL_LOG(
            10, "Mon:Fatal error on CX control command: " << WhatOfCaughtException() << std::endl );
        return 1;
    }
}

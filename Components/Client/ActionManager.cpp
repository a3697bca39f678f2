// ActionManager.cpp - action scheduling on the action thread and the action state files.

#include "Client/ActionManager.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <limits>
#include <sstream>

#include <boost/filesystem/operations.hpp>
#include <boost/lexical_cast.hpp>

#include "Cryptosystem/DataProtectionSerialization.h"
#include "Foundation/ContainerFormats.h"
#include "Foundation/Exceptions.h"
#include "Foundation/FileUtilities.h"
#include "Foundation/InStream.h"
#include "Foundation/LogStream.h"
#include "Foundation/OutStream.h"
#include "Foundation/StreamFormats.h"
#include "Foundation/StreamVersion.h"
#include "Foundation/StringUtilities.h"
#include "Runtime/Clock.h"
#include "Runtime/MainWorkSchedule.h"
#include "Runtime/StopEvent.h"
#include "Runtime/StopException.h"
#include "Topology/NetworkConfig.h"

namespace fs = boost::filesystem;

namespace {

char const kActionFile[] = "ActionManager2.ams";
char const kProtectedSuffix[] = ".enc";
char const kFilesWantedFile[] = "ActionManagerFW.ams";
char const kStatusesFile[] = "ActionStatuses.ast";
// Stopped actions count their seconds from 2000-01-01, everything else from 2001-01-01.
double const kSecondsFrom2000To2001 = 31622400.0;

void ThrowErrno( std::string const& what, std::string const& path ) {
    throw ErrnoException( what + " " + path, errno );
}

// Writes the bytes to a new temporary file only we can read, syncs it, renames it over the
// target and syncs the folder: a crash leaves either the old or the new file.
void ReplaceFile( std::string const& temporary,
                  std::string const& target,
                  std::string const& content ) {
    try {
        // Whatever a crash or anyone else left at the name goes first; a link is removed, not
        // followed.
        fs::remove( temporary );
        int const fd =
            ::open( temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600 );
        if ( fd < 0 ) {
            ThrowErrno( "Cannot open", temporary );
        }
        std::size_t written = 0;
        while ( written < content.size() ) {
            ssize_t const n = ::write( fd, content.data() + written, content.size() - written );
            if ( n < 0 ) {
                if ( errno == EINTR ) {
                    continue;
                }
                int const error = errno;
                ::close( fd );
                errno = error;
                ThrowErrno( "Cannot write", temporary );
            }
            written += static_cast<std::size_t>( n );
        }
        if ( ::fsync( fd ) != 0 ) {
            int const error = errno;
            ::close( fd );
            errno = error;
            ThrowErrno( "Cannot sync", temporary );
        }
        if ( ::close( fd ) != 0 ) {
            ThrowErrno( "Cannot close", temporary );
        }
    } catch ( ... ) {
        KORVEL_LOG(
            40, "Error writing " << temporary << " : " << WhatOfCaughtException() << std::endl );
        ::unlink( temporary.c_str() );
        throw;
    }
    if ( ::rename( temporary.c_str(), target.c_str() ) != 0 ) {
        int const error = errno;
        KORVEL_LOG(
            40, "Error renaming " << temporary << " : " << std::strerror( error ) << std::endl );
        ::unlink( temporary.c_str() );
        errno = error;
        ThrowErrno( "Cannot rename to", target );
    }
    std::string const folder = fs::path( target ).parent_path().string();
    int const dir = ::open( folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC );
    if ( dir >= 0 ) {
        ::fsync( dir );
        ::close( dir );
    }
}

std::string FormatSeconds( double seconds ) {
    std::ostringstream text;
    text << std::setprecision( 15 ) << seconds;
    return text.str();
}

bool ParseUnsigned( std::string const& text, unsigned& value ) {
    try {
        value = boost::lexical_cast<unsigned>( text );
        return true;
    } catch ( boost::bad_lexical_cast const& ) {
        return false;
    }
}

AbsoluteTime ModificationTime( fs::path const& path ) {
    return Time_t_to_AbsoluteTime( static_cast<long>( fs::last_write_time( path ) ) );
}

}  // namespace

void WriteFormatted( OutStream& out,
                     MultilineContainer const& format,
                     std::set<std::string> const& paths ) {
    WriteFormatted( out, format, paths,
                    []( OutStream& stream, std::string const& path ) { stream << path; } );
}

void WriteFormatted( OutStream& out, MultilineContainer const& format, FilesWantedTable const& t ) {
    WriteContainerOpening( out, format, static_cast<std::uint64_t>( t.size() ) );
    for ( auto const& [id, paths] : t ) {
        out.WriteLiteral( "(" );
        out << id;
        out.WriteLiteral( "=>" );
        WriteFormatted( out, format, paths );
        out.WriteLiteral( ")" );
        out.WriteLineBreak();
    }
    WriteContainerClosing( out, format );
}

void ReadFormatted( InStream& in, MultilineContainer const& format, std::set<std::string>& paths ) {
    std::set<std::string> read;
    ReadFormatted( in, format, [&read]( InStream& stream ) {
        std::string path;
        stream >> path;
        read.insert( std::move( path ) );
    } );
    paths.swap( read );
}

void ReadFormatted( InStream& in, MultilineContainer const& format, FilesWantedTable& t ) {
    FilesWantedTable read;
    std::uint64_t const count = ReadContainerOpening( in, format );
    for ( std::uint64_t i = 0; i < count; ++i ) {
        in.MatchLiteral( "(" );
        DownloadIdentifier id;
        in >> id;
        in.MatchLiteral( "=>" );
        std::set<std::string> paths;
        ReadFormatted( in, format, paths );
        in.MatchLiteral( ")" );
        in.MatchLineBreak();
        read.emplace( std::move( id ), std::move( paths ) );
    }
    ReadContainerClosing( in, format );
    t.swap( read );
}

ActionManager::ActionManager( ThreadModel& threadModel,
                              Clock& clock,
                              StopEvent const& stop,
                              NetworkConfig& config,
                              std::string const& actionFolder,
                              TimeDifference cleanExpiredInterval,
                              TimeDifference statusHistoryInterval,
                              TimeDifference actionLogAgeLimit,
                              ActionEvaluationInterface& evaluation,
                              unsigned int seed )
    : m_stop( stop ),
      m_config( config ),
      m_thread( clock, threadModel ),
      m_actionFolder( actionFolder ),
      m_configFolder( FileUtils::EnsureDirectoryExists( actionFolder + "/config" ) ),
      m_cleanExpiredInterval( cleanExpiredInterval ),
      m_statusHistoryInterval( statusHistoryInterval ),
      m_actionLogAgeLimit( actionLogAgeLimit ),
      m_evaluation( evaluation ) {
    m_random.Reset( seed );
    FileUtils::EnsureDirectoryExists( actionFolder + "/temp" );
    FileUtils::MoveFiles( actionFolder, m_configFolder, "ActionManager2\\.ams" );
    FileUtils::MoveFiles( actionFolder, m_configFolder, "ActionManagerFW\\.ams" );
    FileUtils::MoveFiles( actionFolder, m_configFolder, "ActionStatuses\\.ast" );
    // Into the folder the legacy status reader walks.
    FileUtils::MoveFiles( actionFolder, actionFolder + "/logs", "Action_.*\\.status" );
    try {
        AbsoluteTime const now = clock.Now();
        MonotonicTime const monotonicNow = clock.NowMonotonic();
        CleanActionLogFiles( now );
        LoadStatusesFromFile( now );
        LoadFromFile( now, monotonicNow );
        std::vector<ActionEvaluationData> next;
        MonotonicTime const due = m_evaluation.GetNextActionToEvaluate( next );
        if ( !next.empty() ) {
            ScheduleAction( next.front().id, due );
        }
    } catch ( ... ) {
    }
}

// The thread goes first: an item still running saves under the mutex and reads the fields.
ActionManager::~ActionManager() {
    try {
        m_thread.Stop();
    } catch ( ... ) {
    }
}

void ActionManager::Start() {
    if ( !m_thread.IsStopped() ) {
        KORVEL_LOG( 40, "Action Thread is Already started... not starting it again." << std::endl );
        return;
    }
    m_thread.Start();
}

void ActionManager::Stop() {
    m_thread.Stop();
}

bool ActionManager::IsStopped() const {
    return m_thread.IsStopped();
}

void ActionManager::MakeActionHappen( ActionEvaluationData const& action, AbsoluteTime now ) {
    if ( !m_evaluation.AddAction( action ) ) {
        return;
    }
    unsigned window = action.distributeSeconds;
    unsigned const minimum = m_minimumDistribution;
    if ( minimum != 0 && minimum > window ) {
        window = minimum;
    }
    AbsoluteTime const expiration = action.Expiration();
    double const left = expiration > now ? ( expiration - now ).Seconds() : 0.0;
    unsigned const secondsLeft = left >= 4294967295.0 ? 4294967295u : static_cast<unsigned>( left );
    AbsoluteTime plannedStart = now;
    if ( window != 0 ) {
        unsigned const n = std::min( secondsLeft, window );
        unsigned const r = n == 0 ? 0 : m_random( n );
        plannedStart = std::min( expiration - TimeDifference( 60 ), now + TimeDifference( r ) );
        double const toExpiration = ( expiration - plannedStart ).Seconds();
        unsigned const seconds =
            toExpiration >= 2147483647.0 ? 2147483647u : static_cast<unsigned>( toExpiration );
        m_evaluation.SetRetrySeconds( action.id,
                                      seconds | ActionEvaluationData::DistributedStartFlag );
        m_evaluation.SetActionStatus( action.id, "Waiting.", now );
    }
    std::uint32_t const id = action.id;
    m_thread.Schedule().PushAfter(
        plannedStart - now, [this, id]( WorkEvent const& event ) { return RunAction( event, id ); },
        0 );
    m_dirty = true;
}

void ActionManager::MakeActionStop( unsigned int actionId,
                                    AbsoluteTime stopExpiration,
                                    MonotonicTime now ) {
    if ( !m_evaluation.AddStopAction( actionId, stopExpiration ) ) {
        return;
    }
    ScheduleAction( actionId, now );
    m_dirty = true;
}

void ActionManager::ScheduleAction( unsigned int actionId, MonotonicTime at ) {
    m_thread.Schedule().PushAt(
        at, [this, actionId]( WorkEvent const& event ) { return RunAction( event, actionId ); },
        0 );
}

WorkReply ActionManager::RunAction( WorkEvent const& event, unsigned int actionId ) {
    KORVEL_LOG( 80, "Enter RunAction for aid " << actionId << std::endl );
    WorkReply reply;
    if ( event.flushing || m_stop.IsStopped() ) {
        reply.quit = true;
    } else {
        KORVEL_LOG( 80, "Enter RunAction for aid " << actionId << " (not quitting)" << std::endl );
        std::vector<ActionEvaluationData> list;
        m_evaluation.GetActionToEvaluate( list, actionId );
        if ( !list.empty() ) {
            KORVEL_LOG( 40,
                        "RunAction Calling EvaluateAndReport for aid " << actionId << std::endl );
            try {
                if ( m_evaluation.EvaluateAndReport( list, event.now, event.monotonicNow ) ) {
                    m_dirty = true;
                }
            } catch ( StopException const& ) {
                KORVEL_LOG( 10, "RunAction EvaluateAndReport for aid "
                                    << actionId << " threw StopException." << std::endl );
            } catch ( ... ) {
                KORVEL_LOG( 0, "RunAction EvaluateAndReport for aid "
                                   << actionId << " threw exception: " << WhatOfCaughtException()
                                   << std::endl );
            }
        }
        list.clear();
        MonotonicTime const due = m_evaluation.GetNextActionToEvaluate( list );
        if ( !list.empty() ) {
            ScheduleAction( list.front().id, due );
        }
    }
    SaveIfDirty();
    return reply;
}

bool ActionManager::IsActionStopped( unsigned int actionId ) {
    return m_evaluation.IsActionStopped( actionId );
}

ActionEvaluationInterface::FilesWanted ActionManager::GetFilesWanted() {
    return m_evaluation.GetFilesWanted();
}

void ActionManager::SaveIfDirty() {
    std::lock_guard lock( m_mutex );
    if ( !m_dirty && !m_evaluation.filesWantedChanged ) {
        return;
    }
    // Cleared first: a change made while saving sets them again and is saved next time.
    m_dirty = false;
    m_evaluation.filesWantedChanged = false;
    try {
        SaveToFile();
    } catch ( ... ) {
        KORVEL_LOG(
            0, "Failed to save action manager file: " << WhatOfCaughtException() << std::endl );
        m_dirty = true;
        m_evaluation.filesWantedChanged = true;
    }
}

void ActionManager::SaveStatusesIfDirty() {
    if ( !m_evaluation.statusesChanged ) {
        return;
    }
    m_evaluation.statusesChanged = false;
    try {
        SaveStatusesToFile();
    } catch ( ... ) {
        KORVEL_LOG(
            0, "Failed to save action statuses file: " << WhatOfCaughtException() << std::endl );
        m_evaluation.statusesChanged = true;
    }
}

void ActionManager::SaveToFile() {
    SaveToFile1();
    SaveToFile2();
}

void ActionManager::SaveToFile1() {
    bool const protect = m_config.stateProtectedFlag.Get();
    std::string const temporary = m_actionFolder + "/temp/" + kActionFile + ".tmp";
    std::string const plain = m_configFolder + "/" + kActionFile;
    std::string const protectedFile = plain + kProtectedSuffix;
    KORVEL_LOG( 40, "Start Save ActionManager to file " << temporary << std::endl );
    std::ostringstream text;
    auto const actions = m_evaluation.GetCopyOfAllActions();
    auto const stopped = m_evaluation.GetCopyOfAllStoppedActions();
    text << actions.size() << "\n";
    for ( auto const& [id, action] : actions ) {
        KORVEL_LOG( 40, "Save Action " << id << std::endl );
        text << action;
    }
    // Each record ends its own last line; the stop count takes the next one.
    text << stopped.size() << "\n";
    for ( auto const& [id, expiration] : stopped ) {
        KORVEL_LOG( 40, "Save Stopped Action " << id << std::endl );
        text << id << " " << FormatSeconds( expiration.Seconds() + kSecondsFrom2000To2001 ) << "\n";
    }
    text << "\n";
    std::string content = std::move( text ).str();
    if ( protect ) {
        content = DataProtectionSerialization::MakeSerializedBlob( content );
    }
    ReplaceFile( temporary, protect ? protectedFile : plain, content );
    // Only once the new state is in place does the other form go.
    boost::system::error_code ignored;
    fs::remove( protect ? plain : protectedFile, ignored );
}

void ActionManager::SaveToFile2() {
    std::string const temporary = m_actionFolder + "/temp/" + kFilesWantedFile + ".tmp";
    KORVEL_LOG( 40, "Start Save ActionManager FilesWanted to file " << temporary << std::endl );
    std::ostringstream text;
    {
        OutStreamToOStream out( text, MakeStreamVersion( 2017, 5, 25 ) );
        WriteFormatted( out, MultilineContainer(), m_evaluation.GetFilesWanted() );
    }
    ReplaceFile( temporary, m_configFolder + "/" + kFilesWantedFile, text.str() );
}

void ActionManager::SaveStatusesToFile() {
    std::string const temporary = m_actionFolder + "/temp/" + kStatusesFile + ".tmp";
    KORVEL_LOG( 40, "Start Save ActionStatuses to file " << temporary << std::endl );
    auto const statuses = m_evaluation.GetCopyOfAllActionStatuses();
    std::ostringstream text;
    text << statuses.size() << "\n";
    for ( auto const& [id, status] : statuses ) {
        KORVEL_LOG( 40, "Save ActionStatus " << id << std::endl );
        text << id << " " << FormatSeconds( status.time.Seconds() ) << "\n"
             << status.status << "\n";
    }
    text << "\n";
    ReplaceFile( temporary, m_configFolder + "/" + kStatusesFile, text.str() );
}

void ActionManager::LoadFromFile( AbsoluteTime now, MonotonicTime monotonicNow ) {
    try {
        LoadFromFile2();
    } catch ( ... ) {
    }
    LoadFromFile1( now, monotonicNow );
}

void ActionManager::LoadFromFile2() {
    std::ifstream file;
    file.exceptions( std::ios::badbit | std::ios::failbit );
    file.open( m_configFolder + "/" + kFilesWantedFile, std::ios::binary );
    InStreamFromIStream in( file );
    FilesWantedTable table;
    ReadFormatted( in, MultilineContainer(), table );
    m_evaluation.SetFilesWanted( table );
}

void ActionManager::LoadFromFile1( AbsoluteTime now, MonotonicTime monotonicNow ) {
    std::string const plain = m_configFolder + "/" + kActionFile;
    std::string const protectedFile = plain + kProtectedSuffix;
    KORVEL_LOG( 40, "Start Load ActionManager from file " << plain << std::endl );
    bool const protect = m_config.stateProtectedFlag.Get();
    bool const readProtected = protect ? !fs::exists( plain ) : fs::exists( protectedFile );
    std::string text;
    if ( readProtected ) {
        ProtectedString const opened = DataProtectionSerialization::LoadSerializedBlobAsString(
            FileToString( protectedFile ) );
        text.assign( opened.GetUnsafeString().begin(), opened.GetUnsafeString().end() );
        opened.ReleaseUnsafeString();
    } else {
        text = FileToString( plain );
    }
    std::istringstream stream( std::move( text ) );
    std::string line;
    if ( std::getline( stream, line ) && !line.empty() ) {
        std::size_t const count = boost::lexical_cast<std::size_t>( line );
        for ( std::size_t i = 0; i < count; ++i ) {
            ActionEvaluationData action;
            stream >> action;
            if ( !stream ) {
                throw DetailedException( "Damaged action record in " +
                                         ( readProtected ? protectedFile : plain ) );
            }
            if ( now >= action.Expiration() + m_cleanExpiredInterval ) {
                std::string const folder = m_evaluation.GetActionFolderPath( action.id );
                boost::system::error_code error;
                fs::remove_all( folder, error );
                if ( error ) {
                    KORVEL_LOG( 40, "Failed to remove: " << folder << std::endl );
                }
                m_evaluation.ClearFileChunksMissing( action );
                m_dirty = true;
                continue;
            }
            std::uint32_t const r = action.retrySeconds;
            std::uint32_t const id = action.id;
            AbsoluteTime const expiration = action.Expiration();
            bool const pendingVerification = r != 0 &&
                                             !( r & ActionEvaluationData::DistributedStartFlag ) &&
                                             m_evaluation.IsActionPendingVerification( action );
            if ( !m_evaluation.AddAction( std::move( action ) ) ) {
                continue;
            }
            if ( r & ActionEvaluationData::DistributedStartFlag ) {
                TimeDifference const untilStart =
                    expiration - TimeDifference( r & ~ActionEvaluationData::DistributedStartFlag ) -
                    now;
                m_evaluation.ScheduleRetry( id, monotonicNow + untilStart, false, false );
            } else if ( r != 0 ) {
                m_evaluation.ScheduleRetry( id, monotonicNow - TimeDifference( 1 ), r == 1,
                                            pendingVerification );
            }
        }
    }
    // Files of older versions hold an empty line before the stop count.
    if ( !std::getline( stream, line ) || ( line.empty() && !std::getline( stream, line ) ) ||
         line.empty() ) {
        return;
    }
    std::size_t const stops = boost::lexical_cast<std::size_t>( line );
    for ( std::size_t i = 0; i < stops && std::getline( stream, line ); ++i ) {
        std::istringstream record( line );
        unsigned id = 0;
        double seconds = 0;
        if ( !( record >> id >> seconds ) ) {
            KORVEL_LOG( 0, "Skipping unreadable stopped action in " << plain << std::endl );
            continue;
        }
        AbsoluteTime const expiration( seconds - kSecondsFrom2000To2001 );
        // A stop outlives the action it stops by the same grace as the action itself.
        if ( now < expiration + m_cleanExpiredInterval ) {
            m_evaluation.AddStopAction( id, expiration );
        } else {
            m_dirty = true;
        }
    }
}

void ActionManager::LoadStatusesFromFile( AbsoluteTime now ) {
    std::string const path = m_configFolder + "/" + kStatusesFile;
    if ( !fs::exists( path ) ) {
        LoadLegacyStatuses( now );
        return;
    }
    KORVEL_LOG( 40, "Start Load ActionStatuses from file " << path << std::endl );
    try {
        std::ifstream file( path, std::ios::binary );
        std::string line;
        if ( !std::getline( file, line ) || line.empty() ) {
            return;
        }
        unsigned long long const count = boost::lexical_cast<unsigned long long>( line );
        // A count larger than what follows ends with the input.
        for ( unsigned long long i = 0; i < count && file; ++i ) {
            if ( !std::getline( file, line ) || line.empty() ) {
                continue;
            }
            std::istringstream record( line );
            unsigned id = 0;
            double seconds = 0;
            bool const readable = static_cast<bool>( record >> id >> seconds );
            std::string status;
            if ( !std::getline( file, status ) || status.empty() ) {
                m_evaluation.statusesChanged = true;
                continue;
            }
            if ( !readable ) {
                KORVEL_LOG( 0, "Failed to load status for " << path << " - unreadable line " << line
                                                            << std::endl );
                m_evaluation.statusesChanged = true;
                continue;
            }
            AbsoluteTime const time( seconds );
            if ( now - time < m_statusHistoryInterval ) {
                m_evaluation.SetActionStatus( id, status, time );
            }
        }
    } catch ( ... ) {
        KORVEL_LOG( 0, "Failed to load status for " << path << " - " << WhatOfCaughtException()
                                                    << std::endl );
    }
    m_evaluation.statusesChanged = true;
}

void ActionManager::LoadLegacyStatuses( AbsoluteTime now ) {
    KORVEL_LOG( 40, "Start Load ActionStatuses from .status files" << std::endl );
    try {
        fs::path const logs = m_actionFolder + "/logs";
        if ( fs::is_directory( logs ) ) {
            for ( fs::directory_iterator it( logs ), end; it != end; ++it ) {
                fs::path const path = it->path();
                try {
                    if ( fs::is_directory( path ) ) {
                        continue;
                    }
                    std::string const name = path.filename().string();
                    boost::system::error_code ignored;
                    if ( name.size() > 9 && name.compare( name.size() - 9, 9, ".progress" ) == 0 ) {
                        fs::remove( path, ignored );
                        continue;
                    }
                    std::size_t const dot = name.find( ".status" );
                    unsigned id = 0;
                    if ( name.compare( 0, 7, "Action_" ) != 0 || dot == std::string::npos ||
                         dot < 8 || !ParseUnsigned( name.substr( 7, dot - 7 ), id ) || id == 0 ) {
                        continue;
                    }
                    AbsoluteTime const time = ModificationTime( path );
                    if ( now - time < m_statusHistoryInterval ) {
                        try {
                            std::ifstream file( path.string(), std::ios::binary );
                            std::string line;
                            if ( std::getline( file, line ) && !line.empty() ) {
                                m_evaluation.SetActionStatus( id, line, time );
                            }
                        } catch ( ... ) {
                            KORVEL_LOG( 0, "Failed to read status from " << path.string() << " - "
                                                                         << WhatOfCaughtException()
                                                                         << std::endl );
                        }
                    }
                    fs::remove( path, ignored );
                } catch ( ... ) {
                    KORVEL_LOG( 0, "Failed to load status for " << path.string() << " - "
                                                                << WhatOfCaughtException()
                                                                << std::endl );
                }
            }
        }
    } catch ( ... ) {
        KORVEL_LOG( 0, "Caught exception loading statuses from .status files: "
                           << WhatOfCaughtException() << std::endl );
    }
    m_evaluation.statusesChanged = true;
}

void ActionManager::CleanActionLogFiles( AbsoluteTime now ) {
    std::time_t const start = std::time( nullptr );
    unsigned removed = 0;
    try {
        for ( fs::directory_iterator it( m_actionFolder ), end; it != end; ++it ) {
            fs::path const path = it->path();
            try {
                if ( !fs::is_directory( path ) ) {
                    std::string const name = path.filename().string();
                    std::size_t const dot = name.find( ".log", 7 );
                    unsigned id = 0;
                    if ( name.compare( 0, 7, "Action_" ) != 0 || dot == std::string::npos ||
                         dot < 8 || !ParseUnsigned( name.substr( 7, dot - 7 ), id ) || id == 0 ) {
                        continue;
                    }
                    if ( now - ModificationTime( path ) > m_actionLogAgeLimit ) {
                        fs::remove( path );
                        ++removed;
                    }
                }
            } catch ( ... ) {
                KORVEL_LOG( 0, "Failed to remove action log file " << path.string() << " - "
                                                                   << WhatOfCaughtException()
                                                                   << std::endl );
            }
            if ( std::time( nullptr ) - start > 5 ) {
                KORVEL_LOG( 0,
                            "Spent more than 5 seconds removing action log files... stop now "
                            "and try again next restart.  Files removed: "
                                << removed << std::endl );
                return;
            }
        }
    } catch ( ... ) {
        KORVEL_LOG( 0, "Failed to remove action log file "
                           << m_actionFolder << " - " << WhatOfCaughtException() << std::endl );
    }
}

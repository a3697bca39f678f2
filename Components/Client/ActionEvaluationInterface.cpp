// ActionEvaluationInterface.cpp - action table, statuses, wanted files and evaluation steps.

#include "Client/ActionEvaluationInterface.h"

#include <algorithm>
#include <optional>

#include <boost/filesystem/operations.hpp>

#include "Client/ActionCommand.h"
#include "Client/SOAP/ClientSOAPServer.h"
#include "Foundation/LogStream.h"
#include "Foundation/NumericConversion.h"
#include "Foundation/StringUtilities.h"
#include "Runtime/Timer.h"

namespace fs = boost::filesystem;

namespace {

class UnsafePackageFileName : public DetailedException {
public:
    using DetailedException::DetailedException;
};

char const kFilesFailed[] = "Files Failed Verification";
char const kVerificationFailed[] = "Action Failed Verification";

// A package file name must stay inside the action folder: relative, no empty, "." or ".."
// part.
bool IsSafePackageName( std::string const& name ) {
    if ( name.empty() || name.front() == '/' ) {
        return false;
    }
    std::size_t start = 0;
    for ( ;; ) {
        std::size_t const end = name.find( '/', start );
        std::string const part =
            name.substr( start, end == std::string::npos ? std::string::npos : end - start );
        if ( part.empty() || part == "." || part == ".." ) {
            return false;
        }
        if ( end == std::string::npos ) {
            return true;
        }
        start = end + 1;
    }
}

// Doubles the delay from initial up to maximum; returns the delay and updates retrySeconds.
std::uint32_t BackOff( std::uint32_t& retrySeconds,
                       std::uint32_t initial,
                       std::uint32_t minimum,
                       std::uint32_t maximum,
                       bool& changed ) {
    std::uint32_t const current = retrySeconds;
    if ( current == 0 ) {
        retrySeconds = 2 * initial;
        changed = true;
        return initial;
    }
    std::uint32_t const v = std::max( current, minimum );
    if ( maximum / 2 > v ) {
        retrySeconds = 2 * v;
        changed = true;
        return v;
    }
    if ( v == maximum ) {
        return maximum;
    }
    retrySeconds = maximum;
    changed = true;
    return v;
}

}  // namespace

ActionEvaluationInterface::ActionEvaluationInterface( ChildProcessModel& children,
                                                      ThreadModel& threadModel,
                                                      FileBufferCache& cache,
                                                      std::string const& folder,
                                                      bool logActionExecution,
                                                      SensorEnvironment const* environment )
    : m_children( children ),
      m_cache( cache ),
      m_environment( environment ),
      m_folder( folder ),
      m_logActionExecution( logActionExecution ),
      m_clock( threadModel ) {}

ActionEvaluationInterface::~ActionEvaluationInterface() = default;

bool ActionEvaluationInterface::AddAction( ActionEvaluationData const& action ) {
    std::lock_guard lock( m_tableMutex );
    return m_actions.emplace( action.id, action ).second;
}

bool ActionEvaluationInterface::AddAction( ActionEvaluationData&& action ) {
    std::lock_guard lock( m_tableMutex );
    std::uint32_t const id = action.id;
    return m_actions.try_emplace( id, std::move( action ) ).second;
}

void ActionEvaluationInterface::GetActionToEvaluate( std::vector<ActionEvaluationData>& out,
                                                     unsigned int id ) {
    std::lock_guard lock( m_tableMutex );
    auto const found = m_actions.find( id );
    if ( found != m_actions.end() ) {
        out.push_back( found->second );
    }
}

MonotonicTime ActionEvaluationInterface::GetNextActionToEvaluate(
    std::vector<ActionEvaluationData>& out ) {
    std::lock_guard lock( m_tableMutex );
    while ( !m_pollingQueue.empty() ) {
        std::pop_heap( m_pollingQueue.begin(), m_pollingQueue.end(), PollingTimeCompare() );
        PollingTime const top = m_pollingQueue.back();
        m_pollingQueue.pop_back();
        auto const found = m_actions.find( top.id );
        if ( found != m_actions.end() ) {
            out.push_back( found->second );
            return top.time;
        }
    }
    return MonotonicTime( 0 );
}

bool ActionEvaluationInterface::SetRetrySeconds( unsigned int id, unsigned int seconds ) {
    std::lock_guard lock( m_tableMutex );
    auto const found = m_actions.find( id );
    if ( found == m_actions.end() || found->second.retrySeconds == seconds ) {
        return false;
    }
    found->second.retrySeconds = seconds;
    return true;
}

bool ActionEvaluationInterface::ScheduleRetry( unsigned int id,
                                               MonotonicTime now,
                                               bool filesFailed,
                                               bool verificationFailed ) {
    std::lock_guard lock( m_tableMutex );
    auto const removed = std::remove_if( m_pollingQueue.begin(), m_pollingQueue.end(),
                                         [id]( PollingTime const& p ) { return p.id == id; } );
    if ( removed != m_pollingQueue.end() ) {
        m_pollingQueue.erase( removed, m_pollingQueue.end() );
        std::make_heap( m_pollingQueue.begin(), m_pollingQueue.end(), PollingTimeCompare() );
    }
    auto const found = m_actions.find( id );
    if ( found == m_actions.end() ) {
        return false;
    }
    ActionEvaluationData& action = found->second;
    std::uint32_t delay = 0;
    bool changed = false;
    if ( static_cast<std::int32_t>( action.retrySeconds ) < 0 ) {
        delay = 0;
    } else if ( verificationFailed ) {
        delay = BackOff( action.retrySeconds, action.verifyInitialRetrySeconds,
                         action.verifyMinRetrySeconds, action.verifyMaxRetrySeconds, changed );
    } else if ( filesFailed && !action.files.empty() && action.files.front().sharded ) {
        delay = 1;
        if ( action.retrySeconds != 1 ) {
            action.retrySeconds = 1;
            changed = true;
        }
    } else {
        delay = BackOff( action.retrySeconds, action.initialRetrySeconds, action.minRetrySeconds,
                         action.maxRetrySeconds, changed );
    }
    m_pollingQueue.push_back( PollingTime{ now + TimeDifference( delay ), id } );
    std::push_heap( m_pollingQueue.begin(), m_pollingQueue.end(), PollingTimeCompare() );
    return changed;
}

std::map<std::uint32_t, ActionEvaluationData> ActionEvaluationInterface::GetCopyOfAllActions()
    const {
    std::lock_guard lock( m_tableMutex );
    return m_actions;
}

void ActionEvaluationInterface::Clear() {
    std::lock_guard lock( m_tableMutex );
    m_actions.clear();
    m_pollingQueue.clear();
    m_stopped.clear();
}

bool ActionEvaluationInterface::AddStopAction( unsigned int id, AbsoluteTime expiration ) {
    std::lock_guard lock( m_tableMutex );
    return m_stopped.emplace( id, expiration ).second;
}

bool ActionEvaluationInterface::IsActionStopped( unsigned int id ) {
    std::lock_guard lock( m_tableMutex );
    return m_stopped.count( id ) != 0;
}

std::map<std::uint32_t, AbsoluteTime> ActionEvaluationInterface::GetCopyOfAllStoppedActions()
    const {
    std::lock_guard lock( m_tableMutex );
    return m_stopped;
}

void ActionEvaluationInterface::SetActionStatus( unsigned int id,
                                                 std::string const& status,
                                                 AbsoluteTime when ) {
    std::lock_guard lock( m_statusMutex );
    ActionStatusData& entry = m_statuses[id];
    if ( entry.status != status ) {
        entry.status = status;
        entry.time = when;
        statusesChanged = true;
        statusesReportPending = true;
    }
}

std::string ActionEvaluationInterface::GetActionStatus( unsigned int id ) const {
    std::lock_guard lock( m_statusMutex );
    auto const found = m_statuses.find( id );
    return found == m_statuses.end() ? "Unfound" : found->second.status;
}

bool ActionEvaluationInterface::IsStoppable( std::string const& status ) {
    return status != "Completed." && status != "Expired." && status != "Succeeded." &&
           status != "NotSucceeded.";
}

bool ActionEvaluationInterface::IsActionStatusStoppable( unsigned int id ) {
    std::lock_guard lock( m_statusMutex );
    auto const found = m_statuses.find( id );
    return found == m_statuses.end() || IsStoppable( found->second.status );
}

bool ActionEvaluationInterface::IsActionVerificationComplete( unsigned int id ) {
    std::lock_guard lock( m_statusMutex );
    auto const found = m_statuses.find( id );
    return found != m_statuses.end() &&
           ( found->second.status == "Succeeded." || found->second.status == "NotSucceeded." );
}

bool ActionEvaluationInterface::IsActionPendingVerification( ActionEvaluationData const& action ) {
    if ( !action.hasVerifyGroup ) {
        return false;
    }
    std::lock_guard lock( m_statusMutex );
    auto const found = m_statuses.find( action.id );
    return found != m_statuses.end() && ( found->second.status == "Completed." ||
                                          found->second.status == "PendingVerification." );
}

void ActionEvaluationInterface::ScheduleVerifyAction( ActionEvaluationData const& action,
                                                      AbsoluteTime now ) {
    if ( !action.hasVerifyGroup ) {
        return;
    }
    std::lock_guard lock( m_statusMutex );
    auto const found = m_statuses.find( action.id );
    if ( found == m_statuses.end() ) {
        return;
    }
    if ( found->second.verifyStartTime == AbsoluteTime( 0 ) ) {
        found->second.verifyStartTime = now;
    }
    if ( pollingSensorGroup != nullptr ) {
        pollingSensorGroup->ScheduleVerifyAction( action );
    }
}

bool ActionEvaluationInterface::VerificationExpired( ActionEvaluationData const& action,
                                                     AbsoluteTime now ) {
    if ( !action.hasVerifyGroup ) {
        return true;
    }
    std::lock_guard lock( m_statusMutex );
    auto const found = m_statuses.find( action.id );
    if ( found == m_statuses.end() ) {
        return true;
    }
    if ( found->second.verifyStartTime == AbsoluteTime( 0 ) ) {
        return false;
    }
    return ( now - found->second.verifyStartTime ).Seconds() > action.verifyExpireSeconds;
}

std::map<std::uint32_t, ActionStatusData> ActionEvaluationInterface::GetCopyOfAllActionStatuses()
    const {
    std::lock_guard lock( m_statusMutex );
    return m_statuses;
}

void ActionEvaluationInterface::SetFileWanted( DownloadIdentifier const& id,
                                               std::string const& path ) {
    std::lock_guard lock( m_tableMutex );
    m_filesWanted[id].insert( path );
    filesWantedChanged = true;
}

void ActionEvaluationInterface::SetFilesWanted( DownloadIdentifier const& id,
                                                std::set<std::string> const& paths ) {
    std::lock_guard lock( m_tableMutex );
    m_filesWanted[id].insert( paths.begin(), paths.end() );
    filesWantedChanged = true;
}

void ActionEvaluationInterface::SetFilesWanted( FilesWanted const& table ) {
    std::lock_guard lock( m_tableMutex );
    m_filesWanted = table;
    filesWantedChanged = true;
}

void ActionEvaluationInterface::ClearFileWanted( DownloadIdentifier const& id,
                                                 std::string const& path ) {
    std::lock_guard lock( m_tableMutex );
    auto const found = m_filesWanted.find( id );
    if ( found != m_filesWanted.end() ) {
        found->second.erase( path );
        if ( found->second.empty() ) {
            m_filesWanted.erase( found );
        }
    }
    filesWantedChanged = true;
}

void ActionEvaluationInterface::ClearFilesWanted( DownloadIdentifier const& id ) {
    std::lock_guard lock( m_tableMutex );
    m_filesWanted.erase( id );
    filesWantedChanged = true;
}

std::set<std::string> ActionEvaluationInterface::GetFileWantedPaths(
    DownloadIdentifier const& id ) {
    std::lock_guard lock( m_tableMutex );
    auto const found = m_filesWanted.find( id );
    return found == m_filesWanted.end() ? std::set<std::string>() : found->second;
}

ActionEvaluationInterface::FilesWanted ActionEvaluationInterface::GetFilesWanted() {
    std::lock_guard lock( m_tableMutex );
    return m_filesWanted;
}

std::string ActionEvaluationInterface::GetActionFolderPath( unsigned int id ) {
    std::lock_guard lock( m_tableMutex );
    return m_folder + "/Action_" + std::to_string( id );
}

void ActionEvaluationInterface::WriteActionLog( unsigned int id,
                                                std::string const& text,
                                                AbsoluteTime when ) {
    WriteActionLog( id, std::vector<std::string>{ text }, when );
}

void ActionEvaluationInterface::WriteActionLog( unsigned int id,
                                                std::vector<std::string> const& lines,
                                                AbsoluteTime when ) {
    std::string const stamp = when.strftime( "%Y-%m-%dT%H:%M:%SZ" );
    std::string text;
    for ( std::string const& line : lines ) {
        text += stamp + "|" + line + "\n";
    }
    AppendStringToFile( text, fs::path( GetActionFolderPath( id ) + ".log" ) );
}

std::string ActionEvaluationInterface::PackageFilePath( std::string const& dir,
                                                        std::string const& name ) const {
    if ( !IsSafePackageName( name ) ) {
        throw UnsafePackageFileName( "Package file name leaves the action folder: " + name );
    }
    return dir + "/" + name;
}

bool ActionEvaluationInterface::VerifyAndCopyFiles( ActionEvaluationData const& action,
                                                    AbsoluteTime now ) {
    std::string const dir = GetActionFolderPath( action.id );
    boost::system::error_code ignored;
    fs::create_directory( dir, ignored );
    bool ok = true;
    bool sawFile = false;
    for ( ActionMessageSigned::FileManifest const& file : action.files ) {
        std::string const path = PackageFilePath( dir, file.name );
        if ( file.hash.empty() ) {
            KORVEL_LOG( 0, "Create subfolder " << path << std::endl );
            fs::create_directories( path, ignored );
        } else if ( !file.sharded ) {
            std::string const text = "Non-Sharding Files Are No Longer Supported: " + path;
            KORVEL_LOG( 0, text << std::endl );
            WriteActionLog( action.id, text, now );
            ok = false;
        } else {
            boost::system::error_code error;
            fs::file_status const status = fs::status( path, error );
            if ( error || status.type() == fs::file_not_found ) {
                KORVEL_LOG( 90, "Sharding: File is missing: " << path << std::endl );
                SetFileWanted( file.downloadIdentifier, path );
                ok = false;
            }
            sawFile = true;
        }
    }
    if ( ok && sawFile ) {
        for ( ActionMessageSigned::FileManifest const& file : action.files ) {
            if ( file.hash.empty() ) {
                continue;
            }
            std::string const path = dir + "/" + file.name;
            KORVEL_LOG( 10, "Sharding: Check hash of file " << path << std::endl );
            std::string hash;
            {
                std::lock_guard lock( m_hashMutex );
                hash = ActionMessageSigned::HashFileContent( m_cache, path, file.size, nullptr );
            }
            if ( hash != file.hash ) {
                KORVEL_LOG( 0, "Sharding: hash mismatch for " << path << std::endl );
                fs::remove( path, ignored );
                SetFileWanted( file.downloadIdentifier, path );
                WriteActionLog( action.id,
                                "Hash mismatch, erasing file and requesting new download: " + path,
                                now );
                ok = false;
            } else {
                KORVEL_LOG( 10, "Sharding: hash matches for " << path << std::endl );
                ClearFileWanted( file.downloadIdentifier, path );
            }
        }
    }
    return ok;
}

void ActionEvaluationInterface::ClearFileChunksMissing( ActionEvaluationData const& action ) {
    std::string const dir = GetActionFolderPath( action.id );
    for ( ActionMessageSigned::FileManifest const& file : action.files ) {
        if ( file.hash.empty() ) {
            continue;
        }
        if ( file.sharded ) {
            ClearFileWanted( file.downloadIdentifier, dir + "/" + file.name );
        } else {
            KORVEL_LOG( 0, "Clear: Non-Sharding Files Are No Longer Supported" << std::endl );
        }
    }
}

void ActionEvaluationInterface::EvaluateAction( std::vector<ActionEvaluationData> const& actions,
                                                std::vector<std::vector<std::string>>& messages,
                                                std::vector<std::string>& failures,
                                                AbsoluteTime now ) {
    if ( messages.size() != actions.size() ) {
        messages.resize( actions.size() );
    }
    if ( failures.size() != actions.size() ) {
        failures.resize( actions.size() );
    }
    for ( std::size_t i = 0; i < actions.size(); ++i ) {
        ActionEvaluationData const& action = actions[i];
        std::uint32_t const id = action.id;
        std::string const dir = GetActionFolderPath( id );
        std::string const logFile = dir + ".log";
        auto write = [&]( std::string const& text ) { WriteActionLog( id, text, now ); };
        auto setStatus = [&]( char const* word ) { SetActionStatus( id, word, now ); };

        if ( IsActionVerificationComplete( id ) ) {
            write( "Action Verification Complete." );
            continue;
        }
        if ( IsActionStopped( id ) ) {
            write( "Action Stopped." );
            if ( IsActionStatusStoppable( id ) ) {
                setStatus( "Stopped." );
            }
            ClearFileChunksMissing( action );
            continue;
        }
        if ( IsActionPendingVerification( action ) ) {
            ScheduleVerifyAction( action, now );
            write( "Action Verification Scheduled." );
            setStatus( "PendingVerification." );
            failures[i] = kVerificationFailed;
            continue;
        }
        if ( now >= action.Expiration() ) {
            write( "Action Expired." );
            if ( IsActionStatusStoppable( id ) ) {
                setStatus( "Expired." );
            }
            ClearFileChunksMissing( action );
            continue;
        }
        if ( !IsActionStatusStoppable( id ) ) {
            write( "Not running action because it has been run already." );
            messages[i].push_back( "Action Has Been Run Already" );
            continue;
        }
        bool filesOk = false;
        try {
            filesOk = VerifyAndCopyFiles( action, now );
        } catch ( UnsafePackageFileName const& unsafe ) {
            // A manifest naming a place outside the action folder can never run.
            std::string const what = unsafe.what();
            KORVEL_LOG( 0, FormatActionName( id, action.extensions.packageName )
                               << ": failed: " << what << std::endl );
            failures[i] = what;
            write( what );
            setStatus( "Failed." );
            continue;
        }
        if ( !filesOk ) {
            failures[i] = kFilesFailed;
            try {
                if ( GetActionStatus( id ) != "Downloading." ) {
                    write( "Downloading Files." );
                    setStatus( "Downloading." );
                }
            } catch ( ... ) {
                KORVEL_LOG( 0, "EA:Writing Downloading status failed: " << WhatOfCaughtException()
                                                                        << std::endl );
            }
            continue;
        }
        write( "Files Verified, running action." );
        setStatus( "Running." );
        if ( action.commandLine.empty() ) {
            messages[i].push_back( "Command Completed" );
            setStatus( "Completed." );
            continue;
        }
        if ( !action.extensions.packageName.empty() ) {
            write( "Package Name: " + action.extensions.packageName );
        }
        write( std::string( "Process Group: " ) +
               ( action.extensions.processGroupFlag ? "true" : "false" ) );
        write( "CommandLine: " + action.commandLine );
        try {
            Timer timer;
            timer.Start( m_clock );
            std::string const token =
                m_soapServer != nullptr ? m_soapServer->GetSessionToken() : std::string();
            std::optional<std::int32_t> const code =
                RunActionCommand( id, action.extensions.packageName, m_children, action.commandLine,
                                  action.extensions.processGroupFlag, dir, logFile, token,
                                  TimeDifference( action.commandTimeout ), m_clock,
                                  m_logActionExecution, m_environment );
            timer.Stop( m_clock );
            double const milliseconds = ( timer.RunningTime( m_clock ) / 0.001 ).Seconds();
            std::uint32_t const elapsed = Nearby<std::uint32_t>( milliseconds );
            write( "Action Timing: " + std::to_string( elapsed ) + "ms" );
            write( "Action Exit Code: " +
                   ( code ? std::to_string( static_cast<std::uint32_t>( *code ) )
                          : std::string( "none" ) ) );
            setStatus( "Completed." );
            if ( IsActionPendingVerification( action ) ) {
                ScheduleVerifyAction( action, now );
                write( "Action Verification Scheduled." );
                setStatus( "PendingVerification." );
                failures[i] = kVerificationFailed;
            } else {
                messages[i].push_back( "Command Completed" );
            }
        } catch ( ... ) {
            std::string const what = WhatOfCaughtException();
            std::string const line =
                FormatActionName( id, action.extensions.packageName ) + ": failed: " + what;
            if ( m_logActionExecution ) {
                KORVEL_LOG_TO( 0, ::LogName::ActionHistory, 0, line << std::endl );
            }
            KORVEL_LOG( 0, line << std::endl );
            failures[i] = what;
            setStatus( "Failed." );
        }
    }
}

bool ActionEvaluationInterface::EvaluateAndReport( std::vector<ActionEvaluationData>& actions,
                                                   AbsoluteTime now,
                                                   MonotonicTime monotonicNow ) {
    std::vector<std::vector<std::string>> messages( actions.size() );
    std::vector<std::string> failures( actions.size() );
    EvaluateAction( actions, messages, failures, now );
    bool changed = false;
    for ( std::size_t i = 0; i < actions.size(); ++i ) {
        ActionEvaluationData const& action = actions[i];
        std::string const& failure = failures[i];
        if ( !failure.empty() ) {
            KORVEL_LOG( 90, "FailureVector not empty for " << action.id << " error=" << failure
                                                           << std::endl );
            if ( static_cast<std::int32_t>( action.retrySeconds ) < 0 ) {
                SetRetrySeconds( action.id, 0 );
            }
            bool const filesFailed = failure == kFilesFailed;
            changed = ScheduleRetry( action.id, monotonicNow, filesFailed,
                                     failure == kVerificationFailed );
            try {
                if ( changed ) {
                    WriteActionLog( action.id, filesFailed ? "Downloading Files" : failure, now );
                } else if ( !filesFailed ) {
                    WriteActionLog( action.id, failure, now );
                }
            } catch ( ... ) {
                KORVEL_LOG( 0, "EA:Writing Files Failed Verification log failed: "
                                   << WhatOfCaughtException() << std::endl );
            }
        } else {
            changed = SetRetrySeconds( action.id, 0 );
            WriteActionLog( action.id, messages[i], now );
        }
    }
    return changed;
}

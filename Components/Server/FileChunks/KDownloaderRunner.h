// KDownloaderRunner.h - runs the downloader program once per URL, each on a thread of its own.

#pragma once

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "Runtime/ThreadGroup.h"
#include "Runtime/TimeDifference.h"

class ChildProcessModel;
class StopEvent;
class ThreadModel;

// Starts the downloader program for a URL on a thread named by the URL, and kills it when it
// outlives the process time-out or the stop event is set. The program is started directly, with
// no shell and an environment of its own; every argument it is given is percent-encoded, so no
// URL or path can split or add one. The outcome of a download is read from its progress file,
// never from the program's exit code. TriggerDownload and IsDownloading are for one thread; the
// time-out may be set from another at any time. Destruction joins every download thread.
class KDownloaderRunner {
public:
    // Until SetProcessTimeout is called the program is given this long.
    static constexpr double kDefaultProcessTimeoutSeconds = 36000;

    KDownloaderRunner( std::string const& programPath,
                       ChildProcessModel& childProcessModel,
                       ThreadModel const& threadModel,
                       StopEvent const& stopEvent );
    virtual ~KDownloaderRunner();

    KDownloaderRunner( KDownloaderRunner const& ) = delete;
    KDownloaderRunner& operator=( KDownloaderRunner const& ) = delete;

    // Throws DetailedException "Cannot create thread with already existing ID <url>" while a
    // download of the URL runs; callers ask IsDownloading first.
    virtual void TriggerDownload( std::string const& url,
                                  std::string const& hash,
                                  boost::filesystem::path const& progressFile,
                                  boost::filesystem::path const& uploadHostsFile );
    // A fetch for agents' requests: the program refuses loopback, link-local and private
    // addresses, after redirects too, except for the hosts named here.
    virtual void TriggerDownload( std::string const& url,
                                  std::string const& hash,
                                  boost::filesystem::path const& progressFile,
                                  boost::filesystem::path const& uploadHostsFile,
                                  std::set<std::string> const& privateHostsAllowed );
    // True from TriggerDownload until its thread has returned, even before the group sweeps it.
    virtual bool IsDownloading( std::string const& url ) const;
    // The body of a download's thread: runs the program and waits for it. Never throws.
    virtual void LaunchKDownloader( std::vector<std::string> const& arguments );

    // 0 or less, NaN and infinity mean the default.
    void SetProcessTimeout( TimeDifference timeout );
    TimeDifference ProcessTimeout() const;

    // The program's arguments, the program's path first: "download", then the progress file, the
    // URL, the hash ("0" when empty) and the upload-hosts file, each percent-encoded with only
    // ASCII letters and digits kept; for a restricted fetch then "private-hosts=" and the allowed
    // hosts joined by "," and encoded.
    static std::vector<std::string> MakeArguments(
        std::string const& programPath,
        std::string const& url,
        std::string const& hash,
        boost::filesystem::path const& progressFile,
        boost::filesystem::path const& uploadHostsFile,
        std::set<std::string> const* privateHostsAllowed = nullptr );
    // The arguments as one line for the log: the program's path and every argument but the
    // hash in double quotes, separated by single blanks.
    static std::string MakeCommandLine( std::vector<std::string> const& arguments );

private:
    void Start( std::vector<std::string> arguments, std::string const& url );

    std::string m_programPath;
    ChildProcessModel& m_childProcessModel;
    NamedThreadGroup m_downloads;
    StopEvent const& m_stopEvent;
    std::atomic<double> m_processTimeoutSeconds{ 0 };
};

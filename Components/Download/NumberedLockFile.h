// NumberedLockFile.h - a fixed number of slots shared by processes, each held through a lock file.

#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <boost/filesystem/path.hpp>

// Slot i is the file <folder>/<baseName><i>.lock; a process holds the slot while the file exists
// and is fresh. A claim is made with exclusive creation, so two processes never claim one slot;
// while held, the file's modification time is refreshed so that a long holder never turns stale;
// release deletes the file only while it is still the one this object created.
class NumberedLockFile {
public:
    static constexpr long kStaleSeconds = 120;

    NumberedLockFile( boost::filesystem::path const& folder,
                      std::string const& baseName,
                      unsigned count,
                      std::chrono::milliseconds refreshInterval = std::chrono::seconds( 30 ) );
    ~NumberedLockFile();

    NumberedLockFile( NumberedLockFile const& ) = delete;
    NumberedLockFile& operator=( NumberedLockFile const& ) = delete;

    // True when a slot was claimed; the lowest free or stale slot wins.
    bool Acquire();

    // Claims one lock file by exclusive creation; false when it exists or cannot be created.
    bool ClaimFile( boost::filesystem::path const& lockFile );

    boost::filesystem::path const& ClaimedPath() const { return m_claimedPath; }

private:
    boost::filesystem::path SlotPath( unsigned slot ) const;
    void StartRefreshing();
    void StopRefreshing();
    void Release();

    boost::filesystem::path m_folder;
    std::string m_baseName;
    unsigned m_count;
    boost::filesystem::path m_claimedPath;
    int m_fd = -1;
    std::chrono::milliseconds m_refreshInterval;
    std::mutex m_mutex;
    std::condition_variable m_stopSignal;
    bool m_stopping = false;
    std::thread m_refresher;
};

// ProgressFile.h - one download's progress record in memory together with the file that carries it.

#pragma once

#include <cstdint>
#include <string>

#include "Download/DownloadProgress.h"
#include "Runtime/TimeDifference.h"

// The status codes of a progress record; the downloader's failures are 1001 to 1007.
enum ProgressFileStatus : std::uint32_t {
    ProgressNotStarted = 0,
    ProgressStarted = 4,
    ProgressSucceeded = 200,
    ProgressHashMismatch = 1001,
    ProgressNoLockSlot = 1002,
    ProgressLocationRefused = 1003,
    ProgressUnexpectedError = 1004,
    ProgressFetchFailed = 1005,
    ProgressRenameFailed = 1006,
    ProgressHashFailed = 1007,
};

// Used on one thread. Every store replaces the file whole, so readers in other processes see the
// previous record or the new one; store never throws.
class ProgressFile {
public:
    // Loads the record at path; the hash argument is replaced by what is loaded.
    ProgressFile( std::string const& path, std::string const& hash );
    virtual ~ProgressFile() = default;

    virtual void store();
    // A transfer's interim record: written the same way but without a sync of its own, since
    // the next record replaces it and the outcome is stored with store.
    virtual void storeProgress();
    void load();
    void Begin( AbsoluteTime start, std::uint64_t total );
    void UpdateStatus( ProgressFileStatus status );
    void SetHash( std::string const& hash );
    void UpdateHash( std::string const& hash );
    // Whether the file exists and was last written less than window ago.
    bool IsRecentlyModified( TimeDifference window ) const;

    std::string const& GetPath() const { return m_path; }

    DownloadProgressData m_data;
    std::string m_fileIdLabel;
    bool m_hasFileId = false;
    std::uint32_t m_fileId = 0;

private:
    void Store( ProgressWrite write );

    std::string m_path;
};

// The wall clock at whole seconds, as progress records keep it.
AbsoluteTime ProgressFileNow();

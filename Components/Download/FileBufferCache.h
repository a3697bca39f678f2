// FileBufferCache.h - the cache of open download files, read and written by segment.

#pragma once

#include <cstdint>
#include <fstream>
#include <map>

#include <boost/filesystem/path.hpp>

#include "Foundation/Exceptions.h"
#include "Foundation/Range.h"
#include "Runtime/Interval.h"

class Clock;

// A file acquired while it is already acquired.
class FileBufferIsBusy : public BasicException {};

// The interface through which every download file is read and written by segment, so that a file
// is opened once for many segments. Not for two threads at once: users serialise their calls.
class FileBufferCache {
public:
    virtual ~FileBufferCache() = default;
    // Closes the path's file unless it is in use; never throws.
    virtual void Close( boost::filesystem::path const& path ) = 0;
    // Closes every file not in use; never throws.
    virtual void CloseAll() = 0;
    // The smallest earliest and the smallest latest close time; +infinity for both when empty.
    virtual Interval<AbsoluteTime> NextCleaning() const = 0;
    // Closes every idle file whose earliest close time is not after now; never throws.
    virtual void Clean( AbsoluteTime now ) = 0;
    virtual void SetHowLongToHoldOpen( Interval<TimeDifference> holdOpen ) = 0;
    // Fills out from offset; a file shorter than offset + size, or one that cannot be opened,
    // throws the stream's failure. readWrite keeps a file that is still being filled writable.
    virtual void ReadFileSegment( Range<std::uint8_t*> out,
                                  boost::filesystem::path const& path,
                                  std::uint64_t offset,
                                  bool readWrite ) = 0;
    // Writes data at offset, extending the file; truncate empties it first (and creates it).
    // Failures throw the stream's failure. Bytes may stay buffered until the next seek or close.
    virtual void WriteFileSegment( Range<std::uint8_t const*> data,
                                   boost::filesystem::path const& path,
                                   std::uint64_t offset,
                                   bool truncate ) = 0;
};

// Holds each file open from its last acquisition for a time between the hold-open bounds
// (86,400 s both at first), by the injected clock. A file is reopened only when asked for a mode
// it lacks or for truncation, so a file once opened read-write serves reads too. The busy flag
// catches a second use of a file during a segment operation; it is no lock. At most
// OpenFileLimit() files stay held: opening one more closes the least recently used idle file, so
// a long hold-open time with no cleaning cannot exhaust file descriptors.
class StreamFileBufferCache : public FileBufferCache {
public:
    static constexpr std::size_t kDefaultOpenFileLimit = 64;

    explicit StreamFileBufferCache( Clock const& clock );
    ~StreamFileBufferCache() override;

    StreamFileBufferCache( StreamFileBufferCache const& ) = delete;
    StreamFileBufferCache& operator=( StreamFileBufferCache const& ) = delete;

    void Close( boost::filesystem::path const& path ) override;
    void CloseAll() override;
    Interval<AbsoluteTime> NextCleaning() const override;
    void Clean( AbsoluteTime now ) override;
    void SetHowLongToHoldOpen( Interval<TimeDifference> holdOpen ) override;
    void ReadFileSegment( Range<std::uint8_t*> out,
                          boost::filesystem::path const& path,
                          std::uint64_t offset,
                          bool readWrite ) override;
    void WriteFileSegment( Range<std::uint8_t const*> data,
                           boost::filesystem::path const& path,
                           std::uint64_t offset,
                           bool truncate ) override;

    std::size_t OpenFileLimit() const { return m_limit; }

    // At least 1; files beyond the limit close at the next acquisition of a new file.
    void SetOpenFileLimit( std::size_t limit ) { m_limit = limit < 1 ? 1 : limit; }

    // How many files are held (open or in use), and how often a file was opened.
    std::size_t EntryCountForTesting() const { return m_entries.size(); }

    unsigned OpenCountForTesting() const { return m_opens; }

    struct CacheEntry {
        std::filebuf file;
        std::ios_base::openmode openMode{};
        bool busy = false;
        Interval<AbsoluteTime> closeWindow;
        // The acquisition count when last acquired; the smallest is the least recently used.
        std::uint64_t lastUse = 0;

        CacheEntry();
        // Reuses the open file when the mode asks for no truncation, the same binary flag and no
        // flag it was not opened with; otherwise (re)opens it. Returns true when it opened.
        bool OpenIfNecessary( boost::filesystem::path const& path, std::ios_base::openmode mode );
        // The window only moves later.
        void ExtendTimeToClose( Interval<AbsoluteTime> window );
    };

private:
    using Entries = std::map<boost::filesystem::path, CacheEntry>;

    Entries::iterator Aquire( boost::filesystem::path const& path, std::ios_base::openmode mode );
    void Release( Entries::iterator entry );
    Interval<AbsoluteTime> TimeToClose() const;
    void CloseLeastRecentlyUsedBeyondLimit( Entries::iterator keep );

    Clock const& m_clock;
    Interval<TimeDifference> m_holdOpen;
    Entries m_entries;
    unsigned m_opens = 0;
    std::size_t m_limit = kDefaultOpenFileLimit;
    std::uint64_t m_uses = 0;
};

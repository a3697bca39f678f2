// PerSensorStringCache.h - the answer texts of one sensor, by answer hash, kept in memory and in
// the sensor's string file, and the record by which a new text enters it.

#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Foundation/Owned.h"
#include "Foundation/Range.h"
#include "Foundation/Text.h"
#include "Messages/QueryMessage.h"
#include "Messages/StringHashMessage.h"
#include "Runtime/AbsoluteTime.h"
#include "Runtime/Mutex.h"
#include "Runtime/Posix/Mutex.h"
#include "Runtime/ReadWriteLock.h"
#include "Server/Strings/FlatHashMap.h"

class Clock;
class SensorNameData;
class ServerDiagnosticData;
class StringData;
class ThreadModel;

template <typename T>
class UnixInterlockedListOfPtrs;

// A new text on its way into a cache. Both flags are false when built; the second marks an
// error message.
struct StringRow {
    std::string text;
    std::uint32_t how = 0;
    std::uint32_t what = 0;
    std::uint32_t parent = 0;
    bool flag = false;
    bool isError = false;
};

// The texts one sensor's agents reported, by answer hash, several hashes possibly sharing one
// record (generic errors, file-path aliases). Writers never touch the live map: intake pushes
// onto lock-free pending lists from any thread, and the flush and swap merges them into a copy
// of the map that it swaps in under a short write lock. Readers take the read side only.
//
// Lock order: m_refreshMutex (recursive), m_stringsLock, then m_splitCacheLock, m_missingMutex or
// m_collisionMutex. The cache's file in its folder is loaded on demand and saved by the refresh;
// a cache made without a folder has no file and counts as loaded from the start.
class PerSensorStringCache {
public:
    // The cap on strings held or queued when neither the sensor nor the settings give one, so
    // that agents can never grow a cache without bound.
    static constexpr std::uint32_t DefaultMaxStrings = 1000000;
    // Missing hashes and unresolved collisions noted at most; further ones are counted as dropped.
    static constexpr std::size_t MaxMissingHashes = 10000;

    static std::string const s_noResultsString;
    static std::string const s_tooManyResultsString;
    static std::string const s_cruString;
    static std::string const s_verifiedString;
    static std::string const s_rcuString;

    // An empty directory: no file.
    PerSensorStringCache( ThreadModel& threadModel,
                          std::string const& directory,
                          Clock& clock,
                          unsigned whatHash );
    ~PerSensorStringCache();

    PerSensorStringCache( PerSensorStringCache const& ) = delete;
    PerSensorStringCache& operator=( PerSensorStringCache const& ) = delete;

    unsigned GetWhatHash() const { return m_whatHash; }

    std::string const& GetFilePath() const { return m_filePath; }

    // Settings, the owner's totals and the minute clock.
    void SetSettings( unsigned minWriteInterval,
                      unsigned minCleanInterval,
                      bool preload,
                      unsigned maxStrings,
                      unsigned cleanPercentage,
                      bool cleanRequested,
                      unsigned unloadAfterIdleSeconds,
                      unsigned collisionCheckThreshold,
                      bool collisionDetectionEnabled,
                      SensorNameData const& sensor );
    void SetStringTotals( unsigned totalStrings,
                          unsigned totalStringMB,
                          unsigned maxTotalStrings,
                          unsigned maxTotalStringMB );
    // Whole minutes since 2000-01-01T00:00:00Z, saturated into 32 bits; NaN throws
    // ConversionLostNaN. With update the newest minute of use follows it.
    std::uint32_t GetNowMinute( bool update );
    bool HasReportedInLast( unsigned minutes );

    // The five hashes with fixed texts.
    static bool IsSpecialString( unsigned hash );
    // "[no results]" for any hash that is not special.
    static std::string const& GetSpecialString( unsigned hash );
    static std::string const& GetResultUnavailableString();

    bool IsValidHash( unsigned hash, Text<UTF8> text );
    bool HasHash( unsigned hash );

    // Intake: queued for the next flush and swap; nothing happens while the cache is closed.
    // AddString drops the row, with a log line, when the strings held or queued pass the cap
    // (the sensor's, else DefaultMaxStrings) or their megabytes pass the memory cap.
    void AddString( StringRow& row );
    // Stores the row's text (a script path replaced by "[filepath]") under its own hash and makes
    // the reported hash an alias of it. No cap applies.
    void AddFilePathError( StringRow& row, unsigned reportedHash );
    void AddFilePathError( unsigned recordHash, unsigned aliasHash );
    // Points the hash at the cache's "Sensor Error" record.
    void AddGenericError( unsigned hash, unsigned value );
    // Takes the record; null is ignored.
    void AddStringDataPtr( StringData* record );

    // Hashes lookups did not find, noted once the cache is loaded (before, a load is requested:
    // the text may be in the file). They stay noted, and handed out on every call, until their
    // text arrives: the string retries ask again for whatever is still missing.
    void NoticeMissingString( unsigned hash );
    void GetMissingStringHashes( std::vector<EventID>& missing );
    bool IsMissingStringHashesEmpty();

    // The string file.
    // Writes the file when the cache is loaded and dirty, keeping the records used at or after
    // minMinute. Failures are logged, and the previous file stays.
    void SaveIfDirty( unsigned minMinute );
    // Queues the file's records and aliases for the next flush and swap; throws on a file it
    // cannot read, leaving queued what it read before.
    void LoadFromFile();
    // Reads the file's entry count alone; throws like LoadFromFile.
    void LoadCountFromFile();

    // Upkeep.
    void DoFlushAndSwap();
    void LoadIfNeeded();
    void DoRefresh();
    void Unload();
    // The minute before which a clean drops records: the smallest minute by which the records used
    // up to it reach the clean percentage of the strings.
    std::uint32_t CalculateCleaningTime();

    // Lookups for one computer. The five special hashes answer their fixed texts without a lock.
    // A hash the cache does not hold, after one load of an unloaded cache, is noted as missing;
    // then the text and number reads (and every one of them on a closed cache) throw
    // HashNotFound, the escaped reads give "[results currently unavailable]", the filters test
    // that text (columns past 0: false), IsError answers true and the comparisons put the
    // missing answer first. IsError never loads and has no special step.
    std::string GetStringFromHash( unsigned hash, unsigned computerId );
    std::string GetEscapedStringFromHash( unsigned hash, unsigned computerId );
    std::string GetDelimitedString( unsigned hash,
                                    unsigned computerId,
                                    std::string const& delimiter,
                                    unsigned index,
                                    bool ignoreCase );
    std::string GetEscapedDelimitedString( unsigned hash,
                                           unsigned computerId,
                                           std::string const& delimiter,
                                           unsigned index,
                                           bool ignoreCase );
    double GetDoubleFromString( unsigned hash,
                                unsigned computerId,
                                std::function<double( std::string const&, bool )>& convert,
                                bool flag );
    double GetDoubleFromDelimitedString( unsigned hash,
                                         unsigned computerId,
                                         std::string const& delimiter,
                                         unsigned index,
                                         bool ignoreCase,
                                         std::function<double( std::string const&, bool )>& convert,
                                         bool flag );
    bool CompareStrings( unsigned hashA,
                         unsigned computerIdA,
                         unsigned hashB,
                         unsigned computerIdB,
                         std::function<bool( std::string const&, std::string const& )>& less );
    bool CompareDelimitedStrings(
        unsigned hashA,
        unsigned computerIdA,
        unsigned hashB,
        unsigned computerIdB,
        std::string const& delimiter,
        unsigned index,
        bool ignoreCase,
        std::function<bool( std::string const&, std::string const& )>& less );
    bool StringPassesFilter( QueryMessage::FilterOperation const& filter,
                             unsigned hash,
                             unsigned computerId );
    bool DelimitedStringPassesFilter( QueryMessage::FilterOperation const& filter,
                                      unsigned hash,
                                      unsigned computerId,
                                      std::string const& delimiter,
                                      unsigned index,
                                      bool ignoreCase );
    bool IsError( unsigned hash, unsigned computerId );
    std::string GetSensorName();

    // Collisions.
    bool IsCollisionCheckingOn();
    bool IsHashCollision( unsigned hash, Range<unsigned char const*> text );
    void SetHashCollisionString( unsigned hash, std::string const& text, bool errorFlag );
    std::pair<std::string, std::string> GetCollidingStrings( unsigned hash );
    bool GetCollisionFlag( unsigned hash );
    void ResolveHashCollision( unsigned hash, unsigned computerId, bool primary );
    void NoticeHashCollision( unsigned hash, unsigned computerId );
    void GetAndClearHashCollisionMap( std::map<unsigned, std::set<unsigned>>& collisions );

    // Figures: strings and bytes held or queued, and the size estimate of the map's records
    // counted once per key.
    unsigned GetLoadedStringCount() const;
    unsigned GetLoadedStringMB() const;
    std::uint64_t GetLoadedStringBytes() const;
    std::uint64_t GetStringSize();
    // Rows AddString dropped for the caps.
    std::uint64_t GetDroppedStringCount() const { return m_droppedStrings.load(); }

    unsigned GetFileStringCount() const { return m_fileStringCount.load(); }

    bool IsLoaded() const { return m_loaded.load() != 0; }

    bool GetIgnoreCaseFlag() const { return m_ignoreCase.load() != 0; }

    // Milliseconds of the last flush and swap that had changes, 0 before one.
    unsigned GetLastFlushDurationMS() const { return m_flushDurationMs.load(); }

    void GetDiagnostics( ServerDiagnosticData& data, unsigned defaultMaxStrings );

    // --- Lookups, columns and collisions: further public members below this line. ---

    // Collided hashes with a hand-out schedule.
    std::size_t CollisionScheduleSizeForTesting();

    // --- Upkeep: further public members below this line. ---

    // What SetSettings last stored, for the store's tests.
    struct Settings {
        unsigned minWriteInterval = 600;
        unsigned minCleanInterval = 600;
        bool loadRequest = false;
        unsigned maxStrings = 0;
        unsigned cleanPercentage = 0;
        bool overCap = false;
        unsigned unloadAfterIdleSeconds = 0;
        unsigned collisionCheckThreshold = 0;
        bool collisionDetection = false;
        std::string name;
    };

    Settings GetSettingsForTesting() const;

    std::uint64_t MissingHashesDroppedForTesting() const { return m_missingDropped.load(); }

    // Replaces DefaultMaxStrings for this cache, so tests need not queue a million rows.
    void SetDefaultMaxStringsForTesting( std::uint32_t cap ) { m_defaultMaxStrings.store( cap ); }

private:
    struct HashPair {
        std::uint32_t first;
        std::uint32_t second;
    };

    using StringMap = FlatHashMap<StringData>;

    // Under the read side of m_stringsLock: the record, or null.
    StringData* Find( unsigned hash ) const;
    // The same, with the record's minute of use set to now.
    StringData* FindUsed( unsigned hash );
    // Under the write side of m_stringsLock: changes the hash's record, counting its growth and
    // marking the cache dirty; false when there is none.
    template <typename Change>
    bool ChangeRecord( unsigned hash, Change const& change );
    // Runs read on the hash's record under the read side of m_stringsLock, noting an unresolved
    // collision of the computer; with load, an unloaded cache is loaded once on a miss. False,
    // with the hash noted as missing, when there is no record.
    template <typename Read>
    bool ReadRecord( unsigned hash, unsigned computerId, bool load, Read const& read );
    struct Column;
    // The same for one column of the record, cut first when it has no cut at the delimiter.
    template <typename Read>
    bool ReadColumn( unsigned hash, unsigned computerId, Column const& column, Read const& read );

    void QueueRow( StringRow const& row );
    void QueueAlias( std::uint32_t recordHash, std::uint32_t aliasHash );

    // Merge steps on the copy of the map; replaced collects records whose key was re-pointed.
    void BackAddGenericError( StringMap& map, std::uint32_t hash, std::set<StringData*>& replaced );
    void BackAddFilePathError( StringMap& map, HashPair const& alias, std::set<StringData*>& replaced );
    void DeleteStringsFromBuffer();
    // Drops the noted missing hashes the map now holds.
    void ForgetArrivedMissingStrings();
    unsigned SecondsSinceCreation();
    static std::uint32_t SaturatedCountOf( std::uint64_t count );
    // Raises the minute to the candidate when that is later.
    static void RaiseMinute( std::atomic<std::uint32_t>& minute, std::uint32_t candidate );

    Clock& m_clock;
    unsigned const m_whatHash;
    std::string const m_directory;
    std::string const m_filePath;
    AbsoluteTime const m_createdTime;

    std::string m_sensorName;
    std::atomic<std::uint32_t> m_sensorNameState{ 0 };

    std::unique_ptr<StringData> m_sensorErrorData;
    StringMap m_strings;
    Owned<ReadWriteLock*, DisposeByDeleting> m_stringsLock;
    Owned<ReadWriteLock*, DisposeByDeleting> m_splitCacheLock;
    Owned<Mutex*, DisposeByDeleting> m_refreshMutex;

    std::atomic<std::uint32_t> m_dirty{ 0 };
    std::atomic<std::uint32_t> m_loaded{ 0 };
    std::atomic<std::uint32_t> m_loadRequested{ 0 };
    std::atomic<std::uint32_t> m_loadPending{ 0 };
    std::atomic<std::uint32_t> m_maxStrings{ 0 };
    std::atomic<std::uint32_t> m_maxStringMB{ 0 };
    std::atomic<std::uint32_t> m_minWriteInterval{ 600 };
    std::atomic<std::uint32_t> m_lastWriteTime{ 0 };
    std::atomic<std::uint32_t> m_minCleanInterval{ 600 };
    std::atomic<std::uint32_t> m_lastCleanTime{ 0 };
    std::atomic<std::uint32_t> m_stringCount{ 0 };
    std::atomic<std::uint64_t> m_loadedBytes{ 0 };
    std::atomic<std::uint64_t> m_pendingRowBytes{ 0 };
    std::atomic<std::uint64_t> m_pendingRecordBytes{ 0 };
    std::atomic<std::uint32_t> m_fileStringCount{ 0 };
    std::atomic<std::uint32_t> m_newestUsedMinute{ 0 };
    std::atomic<std::uint32_t> m_closed{ 0 };
    std::atomic<std::uint32_t> m_flushDurationMs{ 0 };
    std::atomic<std::uint32_t> m_cleanRequested{ 0 };
    std::atomic<std::uint32_t> m_cleanPercentage{ 10 };
    std::atomic<std::uint32_t> m_totalStrings{ 0 };
    std::atomic<std::uint32_t> m_maxTotalStrings{ 0 };
    std::atomic<std::uint32_t> m_totalStringMB{ 0 };
    std::atomic<std::uint32_t> m_maxTotalStringMB{ 0 };
    std::atomic<std::uint32_t> m_unloadAfterIdleSeconds{ 86400 };
    std::atomic<std::uint32_t> m_lastLoadMinute{ 0 };
    std::atomic<std::uint32_t> m_lastUnloadMinute{ 0 };
    std::atomic<std::uint32_t> m_refreshing{ 0 };
    std::atomic<std::uint32_t> m_forceCollisionCheckOn{ 0 };
    std::atomic<std::uint32_t> m_forceCollisionCheckOff{ 0 };
    std::atomic<std::uint32_t> m_collisionCheckThreshold{ 10000 };
    std::atomic<std::uint32_t> m_collisionDetectionEnabled{ 0 };
    std::atomic<std::uint32_t> m_ignoreCase{ 0 };
    std::atomic<std::uint32_t> m_initialCollisionPause{ 30 };
    std::atomic<std::uint32_t> m_minCollisionRetry{ 600 };
    std::atomic<std::uint32_t> m_maxCollisionRetry{ 86400 };
    std::atomic<std::uint32_t> m_defaultMaxStrings{ DefaultMaxStrings };
    std::atomic<std::uint64_t> m_droppedStrings{ 0 };
    std::atomic<std::uint64_t> m_missingDropped{ 0 };

    std::unique_ptr<UnixInterlockedListOfPtrs<StringData>> m_pendingRecords;
    std::unique_ptr<UnixInterlockedListOfPtrs<StringRow>> m_pendingRows;
    std::unique_ptr<UnixInterlockedListOfPtrs<HashPair>> m_pendingAliases;
    std::unique_ptr<UnixInterlockedListOfPtrs<HashPair>> m_pendingGenericErrors;

    Owned<Mutex*, DisposeByDeleting> m_missingMutex;
    std::set<EventID> m_missingStrings;
    Owned<Mutex*, DisposeByDeleting> m_collisionMutex;
    std::map<unsigned, std::set<unsigned>> m_activeCollisions;
    std::size_t m_activeCollisionCount = 0;

    // --- Lookups, columns and collisions: their own members below this line. ---

    // The record's minute of use set to now, written only when it changes, so that readers of a
    // busy record do not all write its cache line.
    void MarkUsed( StringData& record );
    // Both answers' records, or the missing rules, loading an unloaded cache once on a miss.
    template <typename Less>
    bool CompareRecords( unsigned hashA, unsigned hashB, Less const& less );

    // When each collided hash is handed out next: the interval in seconds and the time of the
    // last hand-out (or of the first notice). Never held with another of the cache's locks.
    struct CollisionRetry {
        std::uint32_t interval;
        AbsoluteTime last;
    };

    Posix::Mutex m_collisionScheduleMutex{ PTHREAD_MUTEX_NORMAL };
    std::map<unsigned, CollisionRetry> m_collisionSchedule;

    // --- Upkeep (flush and swap, load, unload, refresh): their own members below this line. ---
};

// The one way the store makes its caches.
std::unique_ptr<PerSensorStringCache> NewPerSensorStringCache( ThreadModel& threadModel,
                                                               std::string const& directory,
                                                               Clock& clock,
                                                               unsigned whatHash );

// PerSensorStringCache.h - the answer texts of one sensor, by how hash, and the record by which a
// new text enters it.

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
#include "Runtime/MonotonicTime.h"
#include "Runtime/Mutex.h"

class Clock;
class SensorNameData;
class ServerDiagnosticData;
class ThreadModel;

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

// The texts one sensor's agents reported, by how hash. A hash may stand for two texts (a
// collision), and then the cache remembers which computer has which. Every operation takes the
// cache's own lock, so any thread may call it. Reading a hash the cache does not hold notes the
// hash as missing (so agents are asked for it again) and throws HashNotFound.
//
// The texts are kept in memory only so far; the cache's file in the strings folder, its loading,
// cleaning and unloading come later and keep these operations.
class PerSensorStringCache {
public:
    // Kinds of texts the counters tell apart.
    enum Kind : unsigned { PlainText = 0, FilePathError = 1, GenericError = 2, KindCount = 3 };

    // Missing hashes noted at most; further ones are counted as dropped.
    static constexpr std::size_t MaxMissingHashes = 10000;

    PerSensorStringCache( ThreadModel& threadModel,
                          std::string const& stringsFolder,
                          Clock& clock,
                          unsigned whatHash );
    ~PerSensorStringCache();

    PerSensorStringCache( PerSensorStringCache const& ) = delete;
    PerSensorStringCache& operator=( PerSensorStringCache const& ) = delete;

    unsigned GetWhatHash() const { return m_whatHash; }

    bool HasHash( unsigned how );
    bool IsCollisionCheckingOn();
    bool IsHashCollision( unsigned how, Range<unsigned char const*> text );
    bool IsValidHash( unsigned how, Text<UTF8> text );
    void SetHashCollisionString( unsigned how, std::string const& text, bool isError );
    std::pair<std::string, std::string> GetCollidingStrings( unsigned how );
    bool GetCollisionFlag( unsigned how );

    void AddString( StringRow& row );
    // Stores the row's text (with "[filepath]") under its new hash and remembers which hash it
    // replaced.
    void AddFilePathError( StringRow& row, unsigned oldHash );
    void AddGenericError( unsigned how, unsigned parent );

    std::string GetStringFromHash( unsigned how, unsigned computerId );
    std::string GetEscapedStringFromHash( unsigned how, unsigned computerId );
    std::string GetDelimitedString( unsigned how,
                                    unsigned computerId,
                                    std::string const& delimiter,
                                    unsigned index,
                                    bool flag );
    std::string GetEscapedDelimitedString( unsigned how,
                                           unsigned computerId,
                                           std::string const& delimiter,
                                           unsigned index,
                                           bool flag );
    double GetDoubleFromString( unsigned how,
                                unsigned computerId,
                                std::function<double( std::string const&, bool )>& convert,
                                bool flag );
    double GetDoubleFromDelimitedString( unsigned how,
                                         unsigned computerId,
                                         std::string const& delimiter,
                                         unsigned index,
                                         bool delimitedFlag,
                                         std::function<double( std::string const&, bool )>& convert,
                                         bool flag );
    bool CompareStrings( unsigned howA,
                         unsigned computerIdA,
                         unsigned howB,
                         unsigned computerIdB,
                         std::function<bool( std::string const&, std::string const& )>& predicate );
    bool CompareDelimitedStrings(
        unsigned howA,
        unsigned computerIdA,
        unsigned howB,
        unsigned computerIdB,
        std::string const& delimiter,
        unsigned index,
        bool flag,
        std::function<bool( std::string const&, std::string const& )>& predicate );
    bool StringPassesFilter( QueryMessage::FilterOperation const& filter,
                             unsigned how,
                             unsigned computerId );
    bool DelimitedStringPassesFilter( QueryMessage::FilterOperation const& filter,
                                      unsigned how,
                                      unsigned computerId,
                                      std::string const& delimiter,
                                      unsigned index,
                                      bool flag );
    bool IsError( unsigned how, unsigned computerId );

    void NoticeMissingString( unsigned how );
    void GetMissingStringHashes( std::vector<EventID>& missing );
    bool IsMissingStringHashesEmpty();
    bool HasReportedInLast( unsigned minutes );
    void SaveIfDirty( unsigned minimumInterval );

    unsigned long GetStringSize();

    // The three counters of each kind, and their sums.
    unsigned GetStringCount( Kind kind ) const { return m_counts[kind].load(); }

    unsigned long GetStringBytes( Kind kind ) const { return m_bytes[kind].load(); }

    unsigned long GetTotalStringCount() const;
    unsigned long GetTotalStringBytes() const;

    bool GetIgnoreCaseFlag() const { return m_ignoreCase.load(); }

    bool IsLoaded() const { return true; }

    // Texts in memory; while unloaded, the count kept for the unloaded texts.
    unsigned GetLoadedStringCount() const;

    unsigned GetUnloadedStringCount() const { return m_unloadedCount.load(); }

    // Milliseconds of the last flush and swap, 0 until one took measurable time.
    unsigned GetLastFlushDurationMS() const { return m_lastFlushMS.load(); }

    void GetDiagnostics( ServerDiagnosticData& data, unsigned defaultMaxStringsPerSensor );

    void ResolveHashCollision( unsigned how, unsigned computerId, bool first );
    void GetAndClearHashCollisionMap( std::map<unsigned, std::set<unsigned>>& collisions );

    void SetSettings( unsigned minWriteInterval,
                      unsigned minCleanInterval,
                      bool loadRequest,
                      unsigned maxStrings,
                      unsigned cleanPercentage,
                      bool overCap,
                      unsigned unloadAfterIdleSeconds,
                      unsigned collisionCheckThreshold,
                      bool collisionDetection,
                      SensorNameData const& nameData );
    void SetStringTotals( unsigned stringsTotal,
                          unsigned stringsTotalMB,
                          unsigned maxStringsTotal,
                          unsigned maxStringsTotalMB );
    void DoRefresh();
    void DoFlushAndSwap();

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

    // The first text's old hash that a file-path error replaced, 0 when none.
    unsigned GetReplacedHashForTesting( unsigned how ) const;

private:
    struct Entry {
        std::string text;
        Kind kind = PlainText;
        bool isError = false;
        unsigned parent = 0;
        unsigned replacedHash = 0;
        bool collision = false;
        std::string second;
        bool secondIsError = false;
        // Computers known to have the first (true) or the second (false) text.
        std::map<unsigned, bool> owners;
    };

    // Under m_mutex: the entry, or HashNotFound after noting the hash as missing.
    Entry const& Find( unsigned how, MutexLock const& );
    // Under m_mutex: whether the computer has the second text of a colliding hash; a computer
    // not known either way is noted for the collision questions.
    bool HasSecondText( unsigned how, Entry const& entry, unsigned computerId );
    void Insert( unsigned how, Entry entry, MutexLock const& );
    void Touch();

    Clock& m_clock;
    unsigned const m_whatHash;
    std::string const m_stringsFolder;
    Owned<Mutex*, DisposeByDeleting> m_mutex;
    std::map<unsigned, Entry> m_entries;
    std::set<unsigned> m_missing;
    std::map<unsigned, std::set<unsigned>> m_unresolved;
    std::size_t m_unresolvedCount = 0;
    Settings m_settings;
    bool m_nameTaken = false;
    std::atomic<bool> m_ignoreCase{ false };
    std::atomic<unsigned> m_counts[KindCount] = {};
    std::atomic<unsigned long> m_bytes[KindCount] = {};
    std::atomic<unsigned> m_unloadedCount{ 0 };
    std::atomic<unsigned> m_lastFlushMS{ 0 };
    std::atomic<std::uint64_t> m_missingDropped{ 0 };
    std::atomic<double> m_lastUsedSeconds{ 0.0 };
    unsigned m_stringsTotal = 0;
    unsigned m_stringsTotalMB = 0;
    unsigned m_maxStringsTotal = 0;
    unsigned m_maxStringsTotalMB = 0;
};

// The one way the store makes its caches, so that a cache backed by its file replaces this one
// in a single place.
std::unique_ptr<PerSensorStringCache> NewPerSensorStringCache( ThreadModel& threadModel,
                                                               std::string const& stringsFolder,
                                                               Clock& clock,
                                                               unsigned whatHash );

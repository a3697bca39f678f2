// ResultCacheSerializer.h - the file in which the server keeps its result caches and recent
// saved-question map across restarts: "ResultCache3.txt" (delimited protocol-buffer records),
// with "ResultCache2.txt" and "ResultCache.txt" (versioned text) still read.

#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>

#include "Foundation/Exceptions.h"
#include "Foundation/Owned.h"
#include "Foundation/Triple.h"

class DelimitedProtobufStreamWriter;
class ResultCache;

namespace ResultCacheSerialization {
class SerializationData;
}

class ResultCacheSerializationException : public BasicException {};

using RecentSQIDMap =
    std::map<Triple<std::uint32_t, std::uint32_t, std::uint32_t>, std::uint32_t>;
using ResultCacheMap = std::map<std::uint32_t, ResultCache>;

// Made for one save or one load, used by one thread. A save writes "<write path>.tmp", syncs it,
// renames it over the write path and syncs the folder, so the file is always a whole old or a
// whole new one; a save that does not end leaves the write path untouched and removes the
// temporary file. A load reads the read path and, when that fails, the temporary file from
// empty containers.
class ResultCacheSerializer {
public:
    enum ResultCacheVersion : std::uint32_t {
        Text = 0,           // ResultCache.txt
        TextWithEpoch = 1,  // ResultCache2.txt
        Records = 2,        // ResultCache3.txt
    };

    // Writes folder/ResultCache3.txt; reads the newest format present (a ".tmp" copy counts).
    explicit ResultCacheSerializer( boost::filesystem::path const& folder );
    ResultCacheSerializer( boost::filesystem::path const& readPath,
                           boost::filesystem::path const& writePath,
                           ResultCacheVersion version );
    virtual ~ResultCacheSerializer();

    ResultCacheSerializer( ResultCacheSerializer const& ) = delete;
    ResultCacheSerializer& operator=( ResultCacheSerializer const& ) = delete;

    // The calls come in this order: BeginWrite, any number of Write, WriteEnd.
    void BeginWrite( std::string const& epoch, RecentSQIDMap const& recentSQIDs );
    // The question's report record, then its computers and its counts in records of at most
    // segmentSize entries (0 counts as 1).
    void Write( std::uint32_t questionID, ResultCache const& cache, std::uint32_t segmentSize );
    void WriteEnd();

    // The epoch keeps the caller's value when the file has none.
    void Read( std::string& epoch, ResultCacheMap& caches, RecentSQIDMap& recentSQIDs ) const;
    void ReadFromFile( boost::filesystem::path const& path,
                       std::string& epoch,
                       ResultCacheMap& caches,
                       RecentSQIDMap& recentSQIDs ) const;

    // Reads a file's content in the format of the serializer's version.
    void ReadFromStream( std::istream& stream,
                         std::string& epoch,
                         ResultCacheMap& caches,
                         RecentSQIDMap& recentSQIDs ) const;

    ResultCacheVersion GetVersion() const { return m_version; }

    boost::filesystem::path const& GetReadPath() const { return m_readPath; }

    boost::filesystem::path const& GetWritePath() const { return m_writePath; }

    static char const* const FileName;

private:
    struct Output;

    void WriteToWriter( std::string const& epoch, RecentSQIDMap const& recentSQIDs );
    void WriteRecord();

    boost::filesystem::path m_readPath;
    boost::filesystem::path m_writePath;
    boost::filesystem::path m_tmpPath;
    std::unique_ptr<Output> m_tmpStream;
    Owned<DelimitedProtobufStreamWriter*, DisposeByDeleting> m_tmpWriter;
    ResultCacheVersion m_version;
    std::unique_ptr<ResultCacheSerialization::SerializationData> m_record;
};

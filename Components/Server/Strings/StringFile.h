// StringFile.h - the per-sensor string file: writing it through a temporary file that replaces
// it whole, and reading it with every count and length bounded by the file's size.

#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

class InStreamFromIStream;
class OutStream;
class StreamVersion;
class StringData;

// The file's stream version, 2017-05-25.
StreamVersion StringFileStreamVersion();

// "<directory>/<what hash in decimal>.str".
std::string StringFilePath( std::string const& directory, std::uint32_t whatHash );

// One entry: the key and the record held under it, or key 0 alone for an entry dropped at saving.
void WriteStringFileEntry( OutStream& out, std::uint32_t key, StringData const* record );

// Writes "<path>.tmp" and renames it over the path. The temporary file is made afresh with mode
// 0640 whatever the umask: anything already at its name (a link included) is removed first and
// never followed. Destroyed before Commit succeeds, it removes the temporary file.
class StringFileWriter {
public:
    // Opens the temporary file and writes the initial version line and the entry count. Throws
    // ErrnoException "Failed to open file "<temporary path>"".
    StringFileWriter( std::string const& path, std::uint64_t count );
    ~StringFileWriter();

    StringFileWriter( StringFileWriter const& ) = delete;
    StringFileWriter& operator=( StringFileWriter const& ) = delete;

    void WriteEntry( std::uint32_t key, StringData const* record );

    // Writes the trailing version line, rewrites the initial one, syncs and closes the file.
    void Finish();

    // Renames the finished file over the path and syncs the folder. Throws ErrnoException.
    void Commit();

    std::string const& TempPath() const { return m_tempPath; }

private:
    struct Impl;

    std::string m_path;
    std::string m_tempPath;
    std::unique_ptr<Impl> m_impl;
    bool m_committed = false;
};

// Reads a string file entry by entry. Counts and text lengths beyond what the file's size can
// hold throw StringFileDamaged before anything is allocated for them; a short file throws
// InStream::ReadFailed; a version line newer than this build knows throws
// StreamVersionRequirementFailed.
class StringFileReader {
public:
    // Opens the file without following a link; throws ErrnoException "Failed to open file
    // "<path>"" and StringFileDamaged for anything but a regular file. Reads the initial version
    // line.
    explicit StringFileReader( std::string const& path );
    // Reads from a stream of the given size (the fuzz target's and tests' way in).
    StringFileReader( std::istream& stream, std::uint64_t size );
    ~StringFileReader();

    StringFileReader( StringFileReader const& ) = delete;
    StringFileReader& operator=( StringFileReader const& ) = delete;

    std::uint64_t ReadCount();
    // 0 for a dropped entry, which has no record after it.
    std::uint32_t ReadKey();
    std::unique_ptr<StringData> ReadRecord();
    void ReadTrailer();

    std::uint64_t Size() const { return m_size; }

private:
    struct File;

    std::unique_ptr<File> m_file;
    std::uint64_t m_size = 0;
    std::unique_ptr<InStreamFromIStream> m_in;
};

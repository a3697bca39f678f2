// LogTestSupport.h - a plain log configuration, file readers and threshold scopes for the logging
// tests.

#pragma once

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "Foundation/LogStream.h"
#include "Logging/LogConfig.h"

// A configuration with every value in a public field; named values follow the main ones.
class TestLogConfig : public LogConfigWithDefaults {
public:
    explicit TestLogConfig( std::string const& folder ) : folder( folder ) {}

    std::string GetLogFolderPath() const override { return folder; }

    std::string GetLogFileName() const override { return fileName; }

    unsigned GetLogRollCount() const override { return rollCount; }

    unsigned GetLogRollZipCount() const override { return rollZipCount; }

    unsigned GetLogFileSizeInBytes() const override { return sizeInBytes; }

    unsigned GetLogFileSizeInMessages() const override { return sizeInMessages; }

    unsigned GetNamedLogRollCount( LogName ) const override { return rollCount; }

    unsigned GetNamedLogRollZipCount( LogName ) const override { return rollZipCount; }

    unsigned GetNamedLogFileSizeInBytes( LogName ) const override { return sizeInBytes; }

    unsigned GetNamedLogFileSizeInMessages( LogName ) const override { return sizeInMessages; }

    unsigned GetLogVerbosityLevel() const override { return verbosity; }

    bool GetExcludeFromMainLogFlag() const override { return exclude; }

    std::vector<std::shared_ptr<LogDestination>> GetLogDestinations() const override {
        return destinations;
    }

    std::map<LogName, std::string> GetNamedLogs() const override { return namedLogs; }

    std::string folder;
    std::string fileName = "log";
    unsigned rollCount = 9;
    unsigned rollZipCount = 10;
    unsigned sizeInBytes = 10485760;
    unsigned sizeInMessages = 0;
    unsigned verbosity = 100;
    bool exclude = false;
    std::vector<std::shared_ptr<LogDestination>> destinations;
    std::map<LogName, std::string> namedLogs = MakeGlobalNamedLogsMap();
};

inline std::string ReadFileText( boost::filesystem::path const& path ) {
    std::ifstream in( path.string(), std::ios::binary );
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteFileText( boost::filesystem::path const& path, std::string const& text ) {
    std::ofstream( path.string(), std::ios::binary ) << text;
}

// The file's lines without their line feeds.
inline std::vector<std::string> ReadLines( boost::filesystem::path const& path ) {
    std::vector<std::string> lines;
    std::ifstream in( path.string(), std::ios::binary );
    for ( std::string line; std::getline( in, line ); ) {
        lines.push_back( line );
    }
    return lines;
}

// What follows the "] " that ends a line's prefix; the whole line when there is none.
inline std::string AfterPrefix( std::string const& line ) {
    auto const end = line.find( "] " );
    return end == std::string::npos ? line : line.substr( end + 2 );
}

// A new folder in the system's temporary folder, removed with its content at the end of the scope.
class TempLogFolder {
public:
    TempLogFolder() {
        std::string pattern =
            ( boost::filesystem::temp_directory_path() / "korvel-log-test-XXXXXX" ).string();
        if ( mkdtemp( pattern.data() ) == nullptr ) {
            throw std::runtime_error( "mkdtemp failed" );
        }
        m_path = pattern;
    }

    ~TempLogFolder() {
        boost::system::error_code ignored;
        boost::filesystem::remove_all( m_path, ignored );
    }

    TempLogFolder( TempLogFolder const& ) = delete;
    TempLogFolder& operator=( TempLogFolder const& ) = delete;

    boost::filesystem::path const& GetPath() const { return m_path; }

private:
    boost::filesystem::path m_path;
};

// Sets the dynamic threshold for a scope.
class ScopedThreshold {
public:
    explicit ScopedThreshold( unsigned threshold ) : m_previous( GetDynamicLogThreshold() ) {
        SetDynamicLogThreshold( threshold );
    }

    ~ScopedThreshold() { SetDynamicLogThreshold( m_previous ); }

private:
    unsigned m_previous;
};

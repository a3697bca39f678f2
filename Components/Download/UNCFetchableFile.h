// UNCFetchableFile.h - a UNC source: one file copied in fixed-size reads, or a folder packed into
// a zip archive, with progress.

#pragma once

#include <string>

#include "Download/FetchableFile.h"

// The source text, percent-decoded, with slashes turned into backslashes and lower-cased, is used
// as a file-system path unchanged.
class UNCFetchableFile : public FetchableFile {
public:
    // Only for a text that IsUNCPath accepts (checked).
    UNCFetchableFile( std::string const& downloadLocation,
                      std::string const& destination,
                      bool enableFolderProgress );

    // Two slashes or two backslashes at the start.
    static bool IsUNCPath( std::string const& text );

    AbsoluteTime SourceLastModifiedTime() override;
    bool Fetch( ProgressFile& progress ) override;
    bool FetchFile( ProgressFile& progress );
    bool FetchFolder( ProgressFile& progress );

    std::string const& GetSource() const { return m_source; }

private:
    std::string m_source;
    bool m_enableFolderProgress;
};

// ErrorStrings.h - telling error messages among answer texts, and folding the script paths inside
// them into "[filepath]".

#pragma once

#include <memory>
#include <string>
#include <vector>

// Where agents are installed, which is where the scripts named in their error texts live.
struct InstallFolders {
    std::string windows;      // "C:\Program Files\<company>\<client>"
    std::string windowsX86;   // "C:\Program Files (x86)\<company>\<client>"
    std::string linuxFolder;  // "/opt/<company>/<client>"

    static InstallFolders For( std::string const& company, std::string const& client );
};

// Administrators' error patterns, each compiled case-insensitively. Copies share the compiled
// patterns, so taking a copy under a lock is cheap.
class ErrorPatternList {
public:
    // False, adding nothing, when the pattern does not compile; error then says why.
    bool Add( std::string const& pattern, std::string& error );

    bool Empty() const { return m_patterns.empty(); }

    std::size_t Size() const { return m_patterns.size(); }

    // Whether one pattern, in list order, matches the whole text. A pattern that exceeds the
    // engine's complexity or memory limit on this text counts as not matching.
    bool MatchesWhole( std::string const& text ) const;

private:
    struct Pattern;
    std::vector<std::shared_ptr<Pattern const>> m_patterns;
};

// The fixed tests: the error texts of the script hosts, PowerShell and the agent itself.
bool IsKnownErrorText( std::string const& text, InstallFolders const& folders );

// Whether the text begins with one of the prefixes (exactly, case kept).
bool BeginsWithErrorPrefix( std::string const& text, std::vector<std::string> const& prefixes );

// Replaces the agent script's path, from the first install-folder marker up to the end of the
// script's extension, by "[filepath]"; false, with the text unchanged, when there is no marker or
// no ".vbs", ".ps1" or ".sh" after it.
bool ReplaceScriptPath( std::string& text, InstallFolders const& folders );

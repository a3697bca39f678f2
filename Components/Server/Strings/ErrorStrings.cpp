// ErrorStrings.cpp - the fixed error tests, the configured prefixes and patterns, and the
// replacement of script paths.

#include "Server/Strings/ErrorStrings.h"

#include <string_view>

#include <boost/regex.hpp>

namespace {

bool BeginsWith( std::string_view text, std::string_view prefix ) {
    return text.substr( 0, prefix.size() ) == prefix;
}

}  // namespace

struct ErrorPatternList::Pattern {
    boost::regex regex;
};

InstallFolders InstallFolders::For( std::string const& company, std::string const& client ) {
    return InstallFolders{ "C:\\Program Files\\" + company + "\\" + client,
                           "C:\\Program Files (x86)\\" + company + "\\" + client,
                           "/opt/" + company + "/" + client };
}

bool ErrorPatternList::Add( std::string const& pattern, std::string& error ) {
    try {
        auto compiled = std::make_shared<Pattern>();
        compiled->regex.assign( pattern, boost::regex::perl | boost::regex::icase );
        m_patterns.push_back( std::move( compiled ) );
        return true;
    } catch ( std::exception const& e ) {
        error = e.what();
        return false;
    }
}

bool ErrorPatternList::MatchesWhole( std::string const& text ) const {
    for ( auto const& pattern : m_patterns ) {
        try {
            if ( boost::regex_match( text, pattern->regex ) ) {
                return true;
            }
        } catch ( std::runtime_error const& ) {
            // The engine gave up (complexity or memory): an agent's text must not make an
            // administrator's pattern throw, so it simply does not match.
        }
    }
    return false;
}

bool IsKnownErrorText( std::string const& text, InstallFolders const& folders ) {
    static constexpr std::string_view plainPrefixes[] = {
        "KRV-Error:",
        "Script execution time was exceeded",
        "Script execution was terminated",
        "CScript Error:",
        "CScript-Fehler:",
        "Input Error:",
        "Eingabefehler:",
    };
    for ( std::string_view const prefix : plainPrefixes ) {
        if ( BeginsWith( text, prefix ) ) {
            return true;
        }
    }
    // Scripts of the agent named at the start of a script host's message; the bounds are fixed
    // whatever the folders' lengths.
    static constexpr std::string_view scripts[] = { "\\VB\\KorvelPS_", "\\VB\\KorvelVB_",
                                                    "\\VB\\TempPS_", "\\VB\\TempVB_" };
    for ( std::string_view const script : scripts ) {
        std::string const f1 = "File " + folders.windows + std::string( script );
        std::string const f2 = "File " + folders.windowsX86 + std::string( script );
        if ( text.size() > 54 && BeginsWith( text, f1 ) ) {
            return true;
        }
        if ( text.size() > 60 && BeginsWith( text, f2 ) ) {
            return true;
        }
    }
    static constexpr std::string_view laterPrefixes[] = {
        "[filepath]:", "    + CategoryInfo", "    + FullyQualifiedErrorId", "   xception" };
    for ( std::string_view const prefix : laterPrefixes ) {
        if ( BeginsWith( text, prefix ) ) {
            return true;
        }
    }
    // Only short texts are searched whole.
    if ( text.size() <= 90 ) {
        if ( text.find( "the execution of scripts is disabled" ) != std::string::npos ||
             text.find( "\"get-help about_signing\" for more details." ) != std::string::npos ) {
            return true;
        }
    }
    return false;
}

bool BeginsWithErrorPrefix( std::string const& text, std::vector<std::string> const& prefixes ) {
    for ( std::string const& prefix : prefixes ) {
        if ( BeginsWith( text, prefix ) ) {
            return true;
        }
    }
    return false;
}

bool ReplaceScriptPath( std::string& text, InstallFolders const& folders ) {
    std::string const markers[] = {
        folders.windows + "\\VB\\KorvelVB_",
        folders.windowsX86 + "\\VB\\KorvelVB_",
        folders.windows + "\\VB\\KorvelPS_",
        folders.windowsX86 + "\\VB\\KorvelPS_",
        folders.windows + "\\VB\\TempVB_",
        folders.windowsX86 + "\\VB\\TempVB_",
        folders.windows + "\\VB\\TempPS_",
        folders.windowsX86 + "\\VB\\TempPS_",
        "/opt/Korvel/KorvelClient/VB/KorvelLinux_",
        folders.linuxFolder + "/VB/KorvelLinux_",
        "\\VB\\KorvelVB_",
        "\\VB\\KorvelPS_",
        "\\VB\\TempVB_",
        "\\VB\\TempPS_",
        "/VB/KorvelLinux_",
    };
    std::size_t d = std::string::npos;
    for ( std::string const& marker : markers ) {
        d = text.find( marker );
        if ( d != std::string::npos ) {
            break;
        }
    }
    if ( d == std::string::npos ) {
        return false;
    }
    static constexpr std::string_view extensions[] = { ".vbs", ".ps1", ".sh" };
    std::size_t g = std::string::npos;
    std::size_t n = 0;
    for ( std::string_view const extension : extensions ) {
        g = text.find( extension, d );
        if ( g != std::string::npos ) {
            n = extension.size();
            break;
        }
    }
    if ( g == std::string::npos || g <= d || g + n > text.size() ) {
        return false;
    }
    text.replace( d, g + n - d, "[filepath]" );
    return true;
}

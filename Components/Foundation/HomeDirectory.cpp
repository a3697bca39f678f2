// HomeDirectory.cpp - the home folder from HOME or the user's account entry.

#include "Foundation/HomeDirectory.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

std::string GetHomeDir() {
    if ( char const* home = std::getenv( "HOME" ) ) {
        return home;
    }
    long size = sysconf( _SC_GETPW_R_SIZE_MAX );
    std::vector<char> buffer( size > 0 ? static_cast<std::size_t>( size ) : 16384 );
    passwd entry{};
    passwd* found = nullptr;
    if ( getpwuid_r( getuid(), &entry, buffer.data(), buffer.size(), &found ) == 0 &&
         found != nullptr && found->pw_dir != nullptr ) {
        return found->pw_dir;
    }
    throw UnableToFindHomeDirectory();
}

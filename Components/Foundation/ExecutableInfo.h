// ExecutableInfo.h - the running executable's version, path, name and folder, and its parent's.

#pragma once

#include <string>

// Facts about the executable image of this process, read from /proc on each call.
class ExecutableInfo {
public:
    // The product version the executable reports, "7.2.314.3211".
    static std::string GetExeVersion();

    // The target of /proc/self/exe. Throws DetailedException "Unable to get path from <link>".
    static std::string GetExecutablePath();

    // The executable of the parent process; the agent compares it with its own path to tell
    // whether its own executable started it. Throws as GetExecutablePath.
    static std::string GetParentExecutablePath();

    // The last path component of GetExecutablePath().
    static std::string GetFileName();

    // GetExecutablePath() up to, not including, its last "/"; a path without "/" whole.
    static std::string GetExecutableFolderPath();
};

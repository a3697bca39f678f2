// ForkExec.h - starting a program by fork and exec, with the child's failures reported in the
// parent.

#pragma once

#include <map>
#include <string>
#include <vector>

#include "Foundation/Exceptions.h"
#include "Foundation/Range.h"

struct pollfd;

namespace Unix {

// "UnixRunCommand: Failed to create process: no command specified".
class CreateProcessException : public DetailedException {
public:
    using DetailedException::DetailedException;
};

// A step between fork and exec failed in the child: "ForkExecFailed:  " and what failed.
class ForkExecFailed : public DetailedException {
public:
    using DetailedException::DetailedException;
};

// The argument and environment arrays that execve takes, built once and owned. The environment is
// the current one without the entries whose names the map sets, followed by the map's entries in
// name order. Current entries matching a dropped pattern (a name, or a prefix followed by "*")
// are left out too.
class ExecArgs {
public:
    ExecArgs( std::vector<std::string> const& arguments,
              std::map<std::string, std::string> const& environment,
              char* const* currentEnvironment,
              std::vector<std::string> const& dropped = {} );
    ExecArgs( ExecArgs const& ) = delete;
    ExecArgs& operator=( ExecArgs const& ) = delete;

    // The process's environment block (environ).
    static char* const* GetCurrentProcessEnvironment();

    // Null-terminated; the first element is also the program's path.
    char* const* Arguments() const { return m_argumentPointers.data(); }

    char* const* Environment() const { return m_environmentPointers.data(); }

private:
    static void MakeStringArray( std::vector<std::string> const& strings,
                                 std::vector<char>& characters,
                                 std::vector<char*>& pointers );
    void CreateArgv( std::vector<std::string> const& arguments );
    void MergeEnvironment( char* const* current,
                           std::map<std::string, std::string> const& environment,
                           std::vector<std::string> const& dropped );

    std::vector<char> m_argumentCharacters;
    std::vector<char*> m_argumentPointers;
    std::vector<char> m_environmentCharacters;
    std::vector<char*> m_environmentPointers;
};

// Starts a child that, in this order: leads a new process group (processGroup), changes to
// workingDir (when not null), puts stdio[0..2] on descriptors 0 to 2 (-1 leaves one as inherited),
// lets the inherited descriptors survive exec, and execs path without searching PATH. The child
// is made by posix_spawn, which returns once it has exec'd; when a step fails there, the steps are
// taken again after fork, whose child reports the step that failed: thrown here as
// ForkExecFailed after the child is killed and reaped. A forked child that has not exec'd within
// 1000 ms is taken as started. Returns the child's pid.
// Throws ErrnoException "Failed to fork child process", and "Failed to poll child process start
// report" when waiting for the child's report fails (the child is killed and reaped then, too).
int ForkExec( char const* path,
              char* const* argv,
              char* const* envp,
              char const* workingDir,
              int* stdio,
              Range<int const*> inherited,
              bool processGroup );

// Replaces the poll used to wait for the forked child's report, and makes every start fork;
// null restores poll and posix_spawn.
void SetReportPollForTesting( int ( *pollFunction )( pollfd*, unsigned long, int ) );

}  // namespace Unix

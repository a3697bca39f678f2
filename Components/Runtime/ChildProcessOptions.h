// ChildProcessOptions.h - the description of a child process before it starts, and command lines.

#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Foundation/Exceptions.h"
#include "Foundation/Potential.h"

// A standard stream setting of Stdin, Stdout or Stderr that the stream does not allow.
class InvalidChildProcessOption : public BasicException {};

// How one standard stream of a child is set up; the file path is used by File and AppendFile.
class ChildProcessStdio {
public:
    // Each kind is made by the factory of the same name.
    enum class StdioType : std::uint32_t {
        Ignore = 0,
        Pipe = 1,
        File = 2,
        AppendFile = 3,
        Inherit = 4,
        RedirectToStdout = 5,
    };

    ChildProcessStdio() = default;

    explicit ChildProcessStdio( StdioType type ) : m_type( type ) {}

    ChildProcessStdio( StdioType type, std::string const& path ) : m_type( type ), m_path( path ) {}

    static ChildProcessStdio Ignore() { return ChildProcessStdio( StdioType::Ignore ); }

    static ChildProcessStdio Pipe() { return ChildProcessStdio( StdioType::Pipe ); }

    static ChildProcessStdio File( std::string const& path ) {
        return ChildProcessStdio( StdioType::File, path );
    }

    static ChildProcessStdio AppendFile( std::string const& path ) {
        return ChildProcessStdio( StdioType::AppendFile, path );
    }

    static ChildProcessStdio Inherit() { return ChildProcessStdio( StdioType::Inherit ); }

    static ChildProcessStdio RedirectToStdout() {
        return ChildProcessStdio( StdioType::RedirectToStdout );
    }

    StdioType Type() const { return m_type; }

    std::string const& FilePath() const { return m_path; }

private:
    StdioType m_type = StdioType::Ignore;
    std::string m_path;
};

// What to run and how: the command (a text or an argument vector; the first word is the program's
// path), environment variables laid over the parent's, working folder, standard streams, process
// group, kill on close, and the names of the variables that announce the two extra pipes. A plain
// value; setters chain, and a rejected setting leaves the options unchanged.
class ChildProcessOptions {
public:
    explicit ChildProcessOptions( std::string const& commandLine );
    explicit ChildProcessOptions( std::vector<std::string> const& arguments );

    // Throw InvalidChildProcessOption for AppendFile and RedirectToStdout.
    ChildProcessOptions& Stdin( ChildProcessStdio const& stdio );
    // Throws InvalidChildProcessOption for RedirectToStdout.
    ChildProcessOptions& Stdout( ChildProcessStdio const& stdio );
    ChildProcessOptions& Stderr( ChildProcessStdio const& stdio );
    ChildProcessOptions& WorkingDir( std::string const& folder );
    ChildProcessOptions& UseProcessGroup( bool use );
    ChildProcessOptions& KillOnClose( bool kill );
    // Kept for callers on other platforms; a POSIX child ignores it.
    ChildProcessOptions& UseNewConsoleHost( bool use );
    ChildProcessOptions& SetExtraPipeIn( std::string const& variableName );
    ChildProcessOptions& SetExtraPipeOut( std::string const& variableName );
    ChildProcessOptions& Env( std::map<std::string, std::string> const& environment );
    ChildProcessOptions& Env( std::string const& name, std::string const& value );
    // Leaves the parent's variable of this name out of the child's environment; a name ending in
    // "*" leaves out every variable that starts with the rest. Variables set with Env still pass.
    ChildProcessOptions& DropInheritedEnv( std::string const& namePattern );

    ChildProcessStdio const& Stdin() const { return m_stdin; }

    ChildProcessStdio const& Stdout() const { return m_stdout; }

    ChildProcessStdio const& Stderr() const { return m_stderr; }

    std::map<std::string, std::string> const& Env() const { return m_environment; }

    std::vector<std::string> const& DroppedInheritedEnv() const { return m_droppedEnvironment; }

    Potential<std::string> const& WorkingDir() const { return m_workingDir; }

    bool UseProcessGroup() const { return m_useProcessGroup; }

    bool KillOnClose() const { return m_killOnClose; }

    bool UseNewConsoleHost() const { return m_useNewConsoleHost; }

    Potential<std::string> const& GetExtraPipeIn() const { return m_extraPipeIn; }

    Potential<std::string> const& GetExtraPipeOut() const { return m_extraPipeOut; }

    // The command as one text, joined by ConstructCommandLine when given as a vector.
    std::string Command() const;
    // The command as arguments, split by ParseCommandLine when given as a text.
    std::vector<std::string> CommandVector() const;

private:
    Potential<std::string> m_command;
    Potential<std::vector<std::string>> m_commandVector;
    std::map<std::string, std::string> m_environment;
    std::vector<std::string> m_droppedEnvironment;
    Potential<std::string> m_workingDir;
    bool m_useProcessGroup = false;
    bool m_killOnClose = false;
    bool m_useNewConsoleHost = false;
    ChildProcessStdio m_stdin;
    ChildProcessStdio m_stdout;
    ChildProcessStdio m_stderr;
    Potential<std::string> m_extraPipeIn;
    Potential<std::string> m_extraPipeOut;
};

// Joins arguments with single spaces; an argument holding a space, tab, line feed, vertical tab,
// backslash or double quote is put in double quotes with its backslashes doubled and its double
// quotes escaped.
std::string ConstructCommandLine( std::vector<std::string> const& arguments );

// Splits at spaces and tabs. An argument may be in double or single quotes; a backslash makes the
// next character ordinary. After a closing quote a new argument starts at once. Never throws.
std::vector<std::string> ParseCommandLine( std::string const& commandLine );

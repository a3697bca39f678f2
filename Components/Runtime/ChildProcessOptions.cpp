// ChildProcessOptions.cpp - the description of a child process before it starts, and command lines.

#include "Runtime/ChildProcessOptions.h"

ChildProcessOptions::ChildProcessOptions( std::string const& commandLine )
    : m_command( commandLine ) {}

ChildProcessOptions::ChildProcessOptions( std::vector<std::string> const& arguments )
    : m_commandVector( arguments ) {}

ChildProcessOptions& ChildProcessOptions::Stdin( ChildProcessStdio const& stdio ) {
    if ( stdio.Type() == ChildProcessStdio::StdioType::AppendFile ||
         stdio.Type() == ChildProcessStdio::StdioType::RedirectToStdout ) {
        throw InvalidChildProcessOption();
    }
    m_stdin = stdio;
    return *this;
}

ChildProcessOptions& ChildProcessOptions::Stdout( ChildProcessStdio const& stdio ) {
    if ( stdio.Type() == ChildProcessStdio::StdioType::RedirectToStdout ) {
        throw InvalidChildProcessOption();
    }
    m_stdout = stdio;
    return *this;
}

ChildProcessOptions& ChildProcessOptions::Stderr( ChildProcessStdio const& stdio ) {
    m_stderr = stdio;
    return *this;
}

ChildProcessOptions& ChildProcessOptions::WorkingDir( std::string const& folder ) {
    m_workingDir = folder;
    return *this;
}

ChildProcessOptions& ChildProcessOptions::UseProcessGroup( bool use ) {
    m_useProcessGroup = use;
    return *this;
}

ChildProcessOptions& ChildProcessOptions::KillOnClose( bool kill ) {
    m_killOnClose = kill;
    return *this;
}

ChildProcessOptions& ChildProcessOptions::UseNewConsoleHost( bool use ) {
    m_useNewConsoleHost = use;
    return *this;
}

ChildProcessOptions& ChildProcessOptions::SetExtraPipeIn( std::string const& variableName ) {
    m_extraPipeIn = variableName;
    return *this;
}

ChildProcessOptions& ChildProcessOptions::SetExtraPipeOut( std::string const& variableName ) {
    m_extraPipeOut = variableName;
    return *this;
}

ChildProcessOptions& ChildProcessOptions::Env(
    std::map<std::string, std::string> const& environment ) {
    if ( &environment != &m_environment ) {
        m_environment = environment;
    }
    return *this;
}

ChildProcessOptions& ChildProcessOptions::DropInheritedEnv( std::string const& namePattern ) {
    m_droppedEnvironment.push_back( namePattern );
    return *this;
}

ChildProcessOptions& ChildProcessOptions::Env( std::string const& name, std::string const& value ) {
    m_environment[name] = value;
    return *this;
}

std::string ChildProcessOptions::Command() const {
    if ( m_command.Exists() ) {
        return m_command.Get();
    }
    return ConstructCommandLine( m_commandVector.Get() );
}

std::vector<std::string> ChildProcessOptions::CommandVector() const {
    if ( m_commandVector.Exists() ) {
        return m_commandVector.Get();
    }
    return ParseCommandLine( m_command.Get() );
}

namespace {

bool NeedsQuoting( std::string const& argument ) {
    return argument.find_first_of( " \t\n\v\\\"" ) != std::string::npos;
}

bool IsSeparator( char c ) {
    return c == ' ' || c == '\t';
}

}  // namespace

std::string ConstructCommandLine( std::vector<std::string> const& arguments ) {
    std::string line;
    for ( std::string const& argument : arguments ) {
        if ( !line.empty() ) {
            line += ' ';
        }
        if ( !NeedsQuoting( argument ) ) {
            line += argument;
            continue;
        }
        line += '"';
        for ( char c : argument ) {
            if ( c == '\\' || c == '"' ) {
                line += '\\';
            }
            line += c;
        }
        line += '"';
    }
    return line;
}

std::vector<std::string> ParseCommandLine( std::string const& commandLine ) {
    std::vector<std::string> arguments;
    std::size_t const n = commandLine.size();
    std::size_t i = 0;
    while ( i < n ) {
        if ( IsSeparator( commandLine[i] ) ) {
            ++i;
            continue;
        }
        char quote = 0;
        if ( commandLine[i] == '"' || commandLine[i] == '\'' ) {
            quote = commandLine[i];
            ++i;
        }
        std::string argument;
        while ( i < n ) {
            char const c = commandLine[i];
            if ( c == '\\' ) {
                // A trailing backslash stands for itself.
                argument += i + 1 < n ? commandLine[i + 1] : c;
                i += i + 1 < n ? 2 : 1;
                continue;
            }
            ++i;
            if ( quote != 0 ? c == quote : IsSeparator( c ) ) {
                break;
            }
            argument += c;
        }
        arguments.push_back( std::move( argument ) );
    }
    return arguments;
}

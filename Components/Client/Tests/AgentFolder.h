// AgentFolder.h - a temporary agent installation for process tests: a copy of the role driver as
// the executable, a home folder, the test extension library signed with a key made here, and
// helpers that start, wait for and read what the processes record.

#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "Cryptosystem/FileSignatures.h"
#include "Cryptosystem/HashAlgorithms.h"
#include "Cryptosystem/Keys.h"
#include "Cryptosystem/KorvelCryptosystemStartup.h"
#include "Foundation/ProductNames.h"
#include "Foundation/StringSink.h"
#include "Protobuf/Crypto.pb.h"
#include "ServerKeyFile.h"

extern char** environ;

class AgentFolder {
public:
    AgentFolder()
        : root( boost::filesystem::temp_directory_path() /
                boost::filesystem::unique_path( "agent-%%%%-%%%%-%%%%" ) ),
          bin( root / "bin" ) {
        boost::filesystem::create_directories( bin );
        boost::filesystem::create_directories( root / "home" );
        boost::filesystem::copy_file( CLIENT_ROLE_DRIVER, Executable() );
        boost::filesystem::permissions( Executable(), boost::filesystem::perms( 0755 ) );
    }

    ~AgentFolder() {
        for ( pid_t pid : m_started ) {
            ::kill( pid, SIGKILL );
            ::waitpid( pid, nullptr, 0 );
        }
        for ( std::string const& line : Records( "" ) ) {
            std::string const pid = Field( line, "pid" );
            if ( !pid.empty() ) {
                ::kill( std::stoi( pid ), SIGKILL );
            }
        }
        boost::system::error_code error;
        boost::filesystem::remove_all( root, error );
    }

    AgentFolder( AgentFolder const& ) = delete;
    AgentFolder& operator=( AgentFolder const& ) = delete;

    std::string Executable() const { return ( bin / "KorvelClient" ).string(); }

    std::string Library() const { return ( bin / "libKorvelClientExtensions.so" ).string(); }

    std::string Signature() const { return Library() + ".sig"; }

    // The server's public key beside the executable, as an installed agent has it; the main
    // child waits for it before anything else.
    void InstallServerKey() { WriteServerPublicKey( bin.string() ); }

    void InstallServerKey( PublicKey const& key ) { WriteServerPublicKey( bin.string(), key ); }

    // The test extension beside the executable, signed with a key made now; the driver trusts
    // that key through signer.der.
    void InstallSignedExtension() {
        static bool const started = InitializeCryptosystemNoFIPS();
        (void)started;
        boost::filesystem::copy_file( CLIENT_TEST_EXTENSION, Library(),
                                      boost::filesystem::copy_option::overwrite_if_exists );
        boost::filesystem::permissions( Library(), boost::filesystem::perms( 0755 ) );
        Owned<KeyBuilder*, DisposeByDeleting> builder(
            KorvelCryptosystem()->NewKeyBuilder( Crypto::EC ) );
        builder->SetEllipticCurve( Crypto::SECP521R1 );
        m_key = builder->Generate();
        WriteSignatureFile( *KorvelCryptosystem(), Library(), Signature(), *m_key );
        Owned<PublicKey*, DisposeByDeleting> const key( m_key->NewPublicKey() );
        StringSink der;
        key->WriteX509( der );
        std::ofstream( ( bin / "signer.der" ).string(), std::ios::binary ) << der.GetString();
    }

    // Signs another file with the same key into the given signature path.
    void SignInto( std::string const& file, std::string const& signature ) const {
        WriteSignatureFile( *KorvelCryptosystem(), file, signature, *m_key );
    }

    // Starts the executable with HOME and the record file set, plus the given variables.
    // stdinPipe: our writing end of a pipe on its standard input (else /dev/null).
    pid_t Start( std::vector<std::string> const& arguments,
                 std::map<std::string, std::string> const& variables = {},
                 int* stdinPipe = nullptr ) {
        std::vector<std::string> strings{ Executable() };
        strings.insert( strings.end(), arguments.begin(), arguments.end() );
        std::map<std::string, std::string> environment;
        for ( char** entry = environ; *entry != nullptr; ++entry ) {
            std::string const text( *entry );
            std::size_t const equals = text.find( '=' );
            if ( equals != std::string::npos ) {
                environment[text.substr( 0, equals )] = text.substr( equals + 1 );
            }
        }
        environment["HOME"] = ( root / "home" ).string();
        environment["KORVEL_TEST_RECORD"] = RecordPath();
        for ( auto const& [name, value] : variables ) {
            environment[name] = value;
        }
        std::vector<std::string> envStrings;
        for ( auto const& [name, value] : environment ) {
            envStrings.push_back( name + "=" + value );
        }
        std::vector<char*> argv;
        for ( std::string& s : strings ) {
            argv.push_back( s.data() );
        }
        argv.push_back( nullptr );
        std::vector<char*> envp;
        for ( std::string& s : envStrings ) {
            envp.push_back( s.data() );
        }
        envp.push_back( nullptr );
        int pipeFds[2] = { -1, -1 };
        if ( stdinPipe != nullptr && ::pipe2( pipeFds, O_CLOEXEC ) != 0 ) {
            return -1;
        }
        std::string const outPath = ( root / ( "out" + std::to_string( m_outputs ) ) ).string();
        std::string const errPath = ( root / ( "err" + std::to_string( m_outputs ) ) ).string();
        ++m_outputs;
        pid_t const pid = ::fork();
        if ( pid == 0 ) {
            int const in = stdinPipe != nullptr ? pipeFds[0] : ::open( "/dev/null", O_RDONLY );
            int const out = ::open( outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600 );
            int const err = ::open( errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600 );
            ::dup2( in, 0 );
            ::dup2( out, 1 );
            ::dup2( err, 2 );
            ::execve( argv[0], argv.data(), envp.data() );
            ::_exit( 127 );
        }
        if ( stdinPipe != nullptr ) {
            ::close( pipeFds[0] );
            *stdinPipe = pipeFds[1];
        }
        m_started.push_back( pid );
        m_lastOutput = m_outputs - 1;
        return pid;
    }

    // The exit code (128 + the signal for a killed process), or nothing when it still runs after
    // the given time.
    std::optional<int> Wait( pid_t pid, double seconds = 60 ) {
        auto const end = std::chrono::steady_clock::now() +
                         std::chrono::milliseconds( static_cast<long>( seconds * 1000 ) );
        for ( ;; ) {
            int status = 0;
            pid_t const got = ::waitpid( pid, &status, WNOHANG );
            if ( got == pid ) {
                std::erase( m_started, pid );
                return WIFEXITED( status ) ? WEXITSTATUS( status ) : 128 + WTERMSIG( status );
            }
            if ( std::chrono::steady_clock::now() > end ) {
                return std::nullopt;
            }
            std::this_thread::sleep_for( std::chrono::milliseconds( 20 ) );
        }
    }

    int Run( std::vector<std::string> const& arguments,
             std::map<std::string, std::string> const& variables = {} ) {
        return Wait( Start( arguments, variables ) ).value_or( -1 );
    }

    void SetNumber( std::string const& key, unsigned value ) {
        Run( { "set", key, std::to_string( value ) } );
    }

    // What the last started process wrote on standard error.
    std::string LastError() const {
        return Read( root / ( "err" + std::to_string( m_lastOutput ) ) );
    }

    std::string RecordPath() const { return ( root / "record.txt" ).string(); }

    std::vector<std::string> Records( std::string const& prefix ) const {
        std::vector<std::string> lines;
        std::istringstream text( Read( RecordPath() ) );
        for ( std::string line; std::getline( text, line ); ) {
            if ( line.compare( 0, prefix.size(), prefix ) == 0 ) {
                lines.push_back( line );
            }
        }
        return lines;
    }

    bool WaitForRecords( std::string const& prefix, std::size_t count, double seconds = 60 ) const {
        auto const end = std::chrono::steady_clock::now() +
                         std::chrono::milliseconds( static_cast<long>( seconds * 1000 ) );
        while ( Records( prefix ).size() < count ) {
            if ( std::chrono::steady_clock::now() > end ) {
                return false;
            }
            std::this_thread::sleep_for( std::chrono::milliseconds( 20 ) );
        }
        return true;
    }

    static std::string Field( std::string const& line, std::string const& name ) {
        std::size_t const at = line.find( " " + name + "=" );
        if ( at == std::string::npos ) {
            return "";
        }
        std::size_t const start = at + name.size() + 2;
        return line.substr( start, line.find( ' ', start ) - start );
    }

    // Every log file the processes wrote, concatenated.
    std::string Logs() const {
        std::string text;
        boost::filesystem::path const logs = bin / "Logs";
        if ( boost::filesystem::is_directory( logs ) ) {
            for ( auto const& entry : boost::filesystem::directory_iterator( logs ) ) {
                text += Read( entry.path() );
            }
        }
        return text;
    }

    static std::string Read( boost::filesystem::path const& path ) {
        std::ifstream file( path.string(), std::ios::binary );
        return std::string( std::istreambuf_iterator<char>( file ), {} );
    }

    boost::filesystem::path root;
    boost::filesystem::path bin;

private:
    std::vector<pid_t> m_started;
    int m_outputs = 0;
    int m_lastOutput = 0;
    OwnedPrivateKey m_key;
};

// Running, not merely a zombie waiting to be reaped.
inline bool ProcessAlive( pid_t pid ) {
    std::string const stat = AgentFolder::Read( "/proc/" + std::to_string( pid ) + "/stat" );
    std::size_t const close = stat.rfind( ')' );
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

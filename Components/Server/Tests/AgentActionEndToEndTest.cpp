// AgentActionEndToEndTest.cpp - the KorvelServer program against PostgreSQL with three real agents:
// a package, its file and an action inserted as rows, the file placed under its hash; the agents
// fetch the file's chunks from the server and from each other, check them and run the command.

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Foundation/ProductNames.h"
#include "SQLAccess/SACommand.h"
#include "SQLAccess/SAConnection.h"
#include "Server/Tests/DatabaseTestSupport.h"
#include "Server/Tests/RealAgentSupport.h"
#include "Server/Tests/ServerSchema.h"

namespace {

namespace fs = std::filesystem;

using RealAgents::AgentProcess;
using RealAgents::FreePort;
using RealAgents::Occurrences;
using RealAgents::ReadFile;

constexpr std::size_t kAgents = 3;

// Generous: an agent hears of the action at its registration, a minute apart, or from a peer.
constexpr std::chrono::seconds kAgentLimit( 300 );

// An agent's line for a keep-alive sent to a peer.
char const kPeerKeepAlive[] = "Sending control TO PEER ONLYkeepalive message";

// The cluster name the server goes by, so that the test can give it the baton.
char const kServerClusterName[] = "e2e-server";

// An IPv4 address of this machine other than the loopback one: the server treats agents whose
// address is 127.0.0.1 as isolated and gives them no peers, and a connection from this machine to
// one of its own addresses comes from that address. Empty when there is none.
std::string OwnNonLoopbackAddress() {
    ifaddrs* list = nullptr;
    if ( ::getifaddrs( &list ) != 0 ) {
        return std::string();
    }
    std::string found;
    for ( ifaddrs* entry = list; entry != nullptr && found.empty(); entry = entry->ifa_next ) {
        if ( entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET ||
             ( entry->ifa_flags & IFF_LOOPBACK ) != 0 || ( entry->ifa_flags & IFF_UP ) == 0 ) {
            continue;
        }
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop( AF_INET, &reinterpret_cast<sockaddr_in*>( entry->ifa_addr )->sin_addr, text,
                     sizeof text );
        found = text;
    }
    ::freeifaddrs( list );
    return found;
}

// The standard output of a shell command line.
std::string CommandOutput( std::string const& command ) {
    std::string text;
    FILE* const pipe = ::popen( command.c_str(), "r" );
    if ( pipe == nullptr ) {
        return text;
    }
    char buffer[256];
    while ( std::fgets( buffer, sizeof buffer, pipe ) != nullptr ) {
        text += buffer;
    }
    ::pclose( pipe );
    return text;
}

double SecondsSince( std::chrono::steady_clock::time_point start ) {
    return std::chrono::duration<double>( std::chrono::steady_clock::now() - start ).count();
}

// The KorvelServer program in a folder of its own beside the built executable (a hard link of
// it), with its settings written by its own config command and its keys made by openssl.
class ServerProgram {
public:
    ServerProgram() {
        std::string pattern =
            ( fs::path( KORVEL_SERVER_PROGRAM ).parent_path() / "action-server-XXXXXX" ).string();
        m_root = ::mkdtemp( pattern.data() );
        std::error_code error;
        fs::create_hard_link( KORVEL_SERVER_PROGRAM, m_root / "KorvelServer", error );
        if ( error ) {
            fs::copy_file( KORVEL_SERVER_PROGRAM, m_root / "KorvelServer" );
        }
        std::string const name = GetServerKeyNameString();
        std::string const keys =
            "cd '" + m_root.string() +
            "' && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-521 -out " + name +
            ".pvk && openssl pkey -in " + name + ".pvk -pubout -outform DER -out " + name +
            ".pub && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "
            "SOAPServer.key >/dev/null 2>&1";
        EXPECT_EQ( 0, std::system( keys.c_str() ) );
    }

    ~ServerProgram() {
        Stop();
        std::error_code error;
        fs::remove_all( m_root, error );
    }

    ServerProgram( ServerProgram const& ) = delete;
    ServerProgram& operator=( ServerProgram const& ) = delete;

    fs::path const& Root() const { return m_root; }

    fs::path KeyFile() const { return m_root / ( GetServerKeyNameString() + ".pub" ); }

    void Set( std::string const& key, std::string const& value ) {
        int status = 0;
        ::waitpid( Spawn( { "config", "set", key, value }, "config" ), &status, 0 );
        EXPECT_TRUE( WIFEXITED( status ) && WEXITSTATUS( status ) == 0 )
            << key << ": " << ReadFile( m_root / "config.out" );
    }

    void Start() { m_pid = Spawn( {}, "server" ); }

    void Stop() { RealAgents::StopProcess( m_pid, std::chrono::seconds( 60 ) ); }

    bool Ended() { return m_pid <= 0 || ::waitpid( m_pid, nullptr, WNOHANG ) == m_pid; }

    std::string Logs() const {
        return RealAgents::LogsOf( m_root ) + ReadFile( m_root / "server.out" );
    }

private:
    pid_t Spawn( std::vector<std::string> words, std::string const& name ) {
        words.insert( words.begin(), ( m_root / "KorvelServer" ).string() );
        return RealAgents::SpawnLogged( std::move( words ), nullptr, m_root / ( name + ".out" ),
                                        O_TRUNC );
    }

    fs::path m_root;
    pid_t m_pid = 0;
};

// Each agent's lines about registration, actions, downloads and chunks, for failure messages.
std::string AgentLines( std::vector<std::unique_ptr<AgentProcess>> const& agents ) {
    std::string text;
    for ( std::size_t i = 0; i < agents.size(); ++i ) {
        text += "agent " + std::to_string( i ) + ":\n";
        std::istringstream in( agents[i]->Logs() );
        for ( std::string line; std::getline( in, line ); ) {
            for ( char const* topic :
                  { "egistration", "RecvEndNetConfig", "ction", "ownload", "hunk", "eer" } ) {
                if ( line.find( topic ) != std::string::npos ) {
                    text += line.substr( 0, 200 ) + "\n";
                    break;
                }
            }
        }
    }
    return text;
}

class AgentActionEndToEndTest : public testing::Test {
protected:
    // Statements on a connection of the test's own.
    void Run( std::string const& statements ) {
        SAConnection connection;
        connection.Connect( m_strings.dataSource, m_strings.userName, "" );
        SACommand( &connection, "set search_path to korvel; " + statements ).Execute();
    }

    SQLConnectionStrings m_strings = FreshPostgresStrings( ServerSchema() );
    ServerProgram m_server;
    std::vector<std::unique_ptr<AgentProcess>> m_agents;
};

// The server program runs over a fresh database; three agents register with it at one of the
// machine's own addresses, so that they are each other's peers. Then a package with one file of
// 40 chunks and an action that runs the package's command are inserted as rows, and the file is
// placed under its hash in the server's download folder. The package pass loads the file into the
// chunk collection and records its identifier, the loaders sign the package and the action, and
// a registration reply carries the action. Every agent gets the file, some chunks straight from
// the server and others from its peers, checks it against its hash and runs the command in the
// action's folder. Prints the time from the insert to the last agent's completion.
TEST_F( AgentActionEndToEndTest, ThreeAgentsFetchAPackageFromTheServerAndEachOtherAndRunIt ) {
    std::string const address = OwnNonLoopbackAddress();
    if ( address.empty() ) {
        GTEST_SKIP() << "No IPv4 address but the loopback one: agents at 127.0.0.1 get no peers";
    }
    unsigned short const serverPort = FreePort();
    for ( auto const& [key, value] : std::vector<std::pair<std::string, std::string>>{
              { "SQLConnectionString", "postgres:" + m_strings.dataSource },
              { "SQLUID", m_strings.userName },
              { "ServerName", address },
              { "ServerPort", std::to_string( serverPort ) },
              { "ServerSOAPName", "127.0.0.1" },
              { "ServerSOAPPort", "0" },
              { "ServerClusterName", kServerClusterName },
              { "Concurrency", "2" },
              { "SOAPConcurrency", "2" },
              { "LogVerbosityLevel", "60" },
              // The API plays no part here.
              { "SOAPUseSSLFlag", "0" },
          } ) {
        m_server.Set( key, value );
    }
    ASSERT_FALSE( HasFailure() );
    // A lone server holds the cluster baton once it has a heart beat, which nothing writes yet:
    // a row dated ahead stands in for it. The baton holder records the file's identifier for the
    // package loader. The reflector may tell an agent of a change a second after the last one,
    // and the package pass runs every second.
    Run( std::string( "insert into servers ( name, heart_beat ) values ( '" ) + kServerClusterName +
         "', getutcdate() + interval '1 day' ); "
         "insert into global_settings ( name, numeric_value, server_setting_flag ) values "
         "( 'min_force_registration_interval', 1, 1 ), "
         "( 'launch_load_package_files_interval', 1, 1 ); "
         "insert into users ( id, name ) values ( 1, 'admin' ); "
         // A server always has sensors; until its first sensor load it serves no action.
         "insert into sensors ( name, query, type, seconds, qseconds ) "
         "values ( 'Greeting', 'echo hello', 7, 600, 600 )" );

    m_agents.resize( kAgents );
    {
        std::vector<std::thread> preparing;
        for ( std::size_t i = 0; i < kAgents; ++i ) {
            unsigned short const listenPort = FreePort();
            preparing.emplace_back( [this, i, address, serverPort, listenPort] {
                m_agents[i] = std::make_unique<AgentProcess>();
                m_agents[i]->ConfigureForServer( m_server.KeyFile(), address, serverPort,
                                                 listenPort );
            } );
        }
        for ( std::thread& thread : preparing ) {
            thread.join();
        }
    }
    ASSERT_FALSE( HasFailure() );

    m_server.Start();
    ASSERT_TRUE( RealAgents::WaitFor(
        [this] {
            return m_server.Ended() ||
                   m_server.Logs().find( "Server Starting." ) != std::string::npos;
        },
        std::chrono::seconds( 120 ) ) );
    ASSERT_FALSE( m_server.Ended() ) << m_server.Logs();
    for ( auto const& agent : m_agents ) {
        agent->Start();
    }
    ASSERT_TRUE( RealAgents::WaitFor(
        [this] { return RealAgents::AllLogsContain( m_agents, "RecvEndNetConfig count " ); },
        kAgentLimit ) )
        << AgentLines( m_agents );
    // The server enters new agents into the ring it hands out at its next network configuration
    // load, a minute apart, and each agent takes its peers at its next registration: the action
    // comes once they talk to each other.
    ASSERT_TRUE( RealAgents::WaitFor(
        [this] { return RealAgents::AllLogsContain( m_agents, kPeerKeepAlive ); }, kAgentLimit ) )
        << AgentLines( m_agents );

    // 40 chunks of pseudorandom bytes, named by their SHA-256 in hexadecimal.
    fs::path const staged = m_server.Root() / "payload.staged";
    {
        std::mt19937 random( 7 );
        std::string bytes( 40 * 65024 - 100, '\0' );
        for ( char& byte : bytes ) {
            byte = static_cast<char>( random() );
        }
        std::ofstream( staged, std::ios::binary ) << bytes;
    }
    std::string const hash = CommandOutput( "sha256sum '" + staged.string() + "'" ).substr( 0, 64 );
    std::uintmax_t const size = fs::file_size( staged );
    ASSERT_EQ( hash.size(), 64u );
    fs::create_directories( m_server.Root() / "Downloads" );

    auto const inserted = std::chrono::steady_clock::now();
    fs::rename( staged, m_server.Root() / "Downloads" / hash );
    Run( "insert into packages ( id, name, command_line, command_line_timeout ) values "
         "( 10, 'Greeting', '/usr/bin/sha256sum payload.bin', 60 ); "
         "insert into package_files ( id, hash, size ) values ( 20, '" +
         hash + "', " + std::to_string( size ) +
         " ); "
         "insert into packages_package_files ( package_id, package_file_id, file_name ) values "
         "( 10, 20, 'payload.bin' ); "
         "insert into actions ( id, name, content_id, user_id, start_time, expire_seconds ) "
         "values ( 1, 'Greeting', 10, 1, getutcdate(), 3600 )" );

    std::string const completed = "Action 1 [Greeting]: completed in ";
    std::vector<double> done( kAgents, -1 );
    bool const all = RealAgents::WaitFor(
        [&] {
            bool every = true;
            for ( std::size_t i = 0; i < kAgents; ++i ) {
                if ( done[i] < 0 && m_agents[i]->Logs().find( completed ) != std::string::npos ) {
                    done[i] = SecondsSince( inserted );
                }
                every = every && done[i] >= 0;
            }
            return every;
        },
        kAgentLimit );
    ASSERT_TRUE( all ) << AgentLines( m_agents ) << m_server.Logs().substr( 0, 20000 );
    double const last = *std::max_element( done.begin(), done.end() );
    std::cout << "Insert to the last of " << kAgents << " agents' completion: " << last << " s"
              << std::endl;
    RecordProperty( "InsertToLastCompletionMs", static_cast<int>( last * 1000 ) );

    // Chunks an agent asked the server for arrive on its own connection to the server; those
    // from a peer come through its node's schedule.
    std::size_t fromServer = 0;
    std::size_t fromPeers = 0;
    for ( std::size_t i = 0; i < kAgents; ++i ) {
        SCOPED_TRACE( i );
        std::string const logs = m_agents[i]->Logs();
        std::size_t const server = Occurrences( logs, "Recv DownloadManager ProvideChunk message" );
        std::size_t const peers = Occurrences( logs, "Schedule ProvideChunk Message" );
        std::cout << "Agent " << i << ": " << server << " chunks from the server, " << peers
                  << " from peers" << std::endl;
        fromServer += server;
        fromPeers += peers;
        EXPECT_NE( logs.find( "with exit code 0" ), std::string::npos ) << AgentLines( m_agents );
    }
    EXPECT_GT( fromServer, 0u );
    EXPECT_GT( fromPeers, 0u );
}

}  // namespace

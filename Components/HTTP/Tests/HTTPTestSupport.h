// HTTPTestSupport.h - python3 clients and servers on loopback for the HTTP tests, started and
// killed by the tests.

#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace HTTPTest {

// A python3 child running the script with the arguments, its standard input and output on
// pipes (standard error joined); killed and reaped when the object goes.
class Python {
public:
    Python( std::string const& script, std::vector<std::string> const& arguments ) {
        int in[2];
        int out[2];
        if ( pipe2( in, O_CLOEXEC ) != 0 || pipe2( out, O_CLOEXEC ) != 0 ) {
            throw std::runtime_error( "pipe failed" );
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init( &actions );
        posix_spawn_file_actions_adddup2( &actions, in[0], 0 );
        posix_spawn_file_actions_adddup2( &actions, out[1], 1 );
        posix_spawn_file_actions_adddup2( &actions, out[1], 2 );
        std::vector<std::string> all{ "python3", "-c", script };
        all.insert( all.end(), arguments.begin(), arguments.end() );
        std::vector<char*> argv;
        for ( auto& argument : all ) {
            argv.push_back( argument.data() );
        }
        argv.push_back( nullptr );
        int const spawned =
            posix_spawnp( &m_pid, "python3", &actions, nullptr, argv.data(), environ );
        posix_spawn_file_actions_destroy( &actions );
        close( in[0] );
        close( out[1] );
        m_stdin = in[1];
        m_stdout = out[0];
        if ( spawned != 0 ) {
            m_pid = -1;
            throw std::runtime_error( "python3 could not be started" );
        }
    }

    ~Python() {
        CloseInput();
        if ( m_pid > 0 ) {
            kill( m_pid, SIGKILL );
            waitpid( m_pid, nullptr, 0 );
        }
        close( m_stdout );
    }

    Python( Python const& ) = delete;
    Python& operator=( Python const& ) = delete;

    void Write( std::string const& text ) {
        std::size_t written = 0;
        while ( written < text.size() ) {
            ssize_t const n = ::write( m_stdin, text.data() + written, text.size() - written );
            if ( n <= 0 ) {
                throw std::runtime_error( "write to python3 failed" );
            }
            written += static_cast<std::size_t>( n );
        }
    }

    void CloseInput() {
        if ( m_stdin >= 0 ) {
            close( m_stdin );
            m_stdin = -1;
        }
    }

    // The first line of output, without its line feed.
    std::string ReadLine( int timeoutMilliseconds = 20000 ) {
        while ( m_output.find( '\n' ) == std::string::npos && !m_ended ) {
            ReadSome( timeoutMilliseconds );
        }
        std::size_t const end = m_output.find( '\n' );
        std::string line = m_output.substr( 0, end );
        m_output.erase( 0, end == std::string::npos ? end : end + 1 );
        return line;
    }

    // Everything until the process closes its output.
    std::string ReadAll( int timeoutMilliseconds = 30000 ) {
        while ( !m_ended ) {
            ReadSome( timeoutMilliseconds );
        }
        return m_output;
    }

private:
    void ReadSome( int timeoutMilliseconds ) {
        pollfd descriptor{ m_stdout, POLLIN, 0 };
        if ( poll( &descriptor, 1, timeoutMilliseconds ) <= 0 ) {
            throw std::runtime_error( "python3 said nothing in time; so far: " + m_output );
        }
        char buffer[65536];
        ssize_t const got = ::read( m_stdout, buffer, sizeof buffer );
        if ( got <= 0 ) {
            m_ended = true;
            return;
        }
        m_output.append( buffer, static_cast<std::size_t>( got ) );
    }

    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_stdout = -1;
    bool m_ended = false;
    std::string m_output;
};

// Arguments: host port tls(0/1) responses. Reads the request bytes from standard input, where
// "<PAUSE>" splits them into pieces sent 0.2 s apart; then reads until that many complete
// responses (framed by content-length or chunked coding) arrived or the server closed, and
// prints the raw bytes received, then "<CLOSED>" when the server closed.
inline char const kClientScript[] = R"PY(
import socket, ssl, sys, time
host, port, tls, want = sys.argv[1], int(sys.argv[2]), sys.argv[3] == '1', int(sys.argv[4])
pieces = sys.stdin.buffer.read().split(b'<PAUSE>')
s = socket.create_connection((host, port), timeout=20)
if tls:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    s = ctx.wrap_socket(s)
for i, p in enumerate(pieces):
    if i:
        time.sleep(0.2)
    s.sendall(p)
data = b''
def complete(buf):
    count, at = 0, 0
    while True:
        end = buf.find(b'\r\n\r\n', at)
        if end < 0:
            return count
        head = buf[at:end].decode('latin-1').lower()
        body = end + 4
        length = None
        chunked = 'transfer-encoding: chunked' in head
        for line in head.split('\r\n'):
            if line.startswith('content-length:'):
                length = int(line.split(':', 1)[1])
        if chunked:
            pos = body
            while True:
                le = buf.find(b'\r\n', pos)
                if le < 0:
                    return count
                size = int(buf[pos:le].split(b';')[0], 16)
                if size == 0:
                    te = buf.find(b'\r\n', le + 2)
                    if te < 0:
                        return count
                    at = te + 2
                    break
                pos = le + 2 + size + 2
                if pos > len(buf):
                    return count
        else:
            at = body + (length or 0)
            if at > len(buf):
                return count
        count += 1
closed = False
while complete(data) < want:
    try:
        got = s.recv(65536)
    except (ConnectionResetError, ssl.SSLError, socket.timeout):
        got = b''
    if not got:
        closed = True
        break
    data += got
sys.stdout.buffer.write(data)
if closed:
    sys.stdout.buffer.write(b'<CLOSED>')
sys.stdout.flush()
)PY";

// Sends the request to a server on the host and port and returns what came back.
inline std::string Exchange( std::string const& host,
                             unsigned short port,
                             bool tls,
                             std::string const& request,
                             int responses = 1 ) {
    Python client( kClientScript,
                   { host, std::to_string( port ), tls ? "1" : "0", std::to_string( responses ) } );
    client.Write( request );
    client.CloseInput();
    return client.ReadAll();
}

}  // namespace HTTPTest

// HTTPTestSupport.h - python3 clients and servers on loopback for the HTTP tests, started and
// killed by the tests.

#pragma once

#include <string>
#include <vector>

#include "TestSupport/PipedChild.h"

namespace HTTPTest {

// A python3 child running the script with the arguments; killed when the object goes.
class Python : public PipedChild {
public:
    Python( std::string const& script, std::vector<std::string> const& arguments )
        : PipedChild( "python3", WithScript( script, arguments ), {} ) {}

private:
    static std::vector<std::string> WithScript( std::string const& script,
                                                std::vector<std::string> const& arguments ) {
        std::vector<std::string> all{ "-c", script };
        all.insert( all.end(), arguments.begin(), arguments.end() );
        return all;
    }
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
    return client.ReadAll( 30000 );
}

}  // namespace HTTPTest

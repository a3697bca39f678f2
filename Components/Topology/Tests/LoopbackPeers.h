// LoopbackPeers.h - independent peers in Python for tests over loopback: a peer that
// acknowledges framed datagrams and a fake server that takes connections one after another.

#pragma once

#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace LoopbackPeers {

// An independent peer in Python: acknowledges every requested frame and prints each payload in
// hexadecimal on a line of its own.
inline char const* const PEER = R"(
import os, socket, struct, sys
s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(1)
print(s.getsockname()[1], os.getpid(), flush=True)
c, _ = s.accept()
buf = b''
def take(n):
    global buf
    while len(buf) < n:
        d = c.recv(65536)
        if not d: sys.exit(0)
        buf += d
    out, buf = buf[:n], buf[n:]
    return out
while True:
    (n,) = struct.unpack('>H', take(2)); req = n == 0xFFFF
    if req: (n,) = struct.unpack('>H', take(2))
    p = take(n)
    print(p.hex(), flush=True)
    if req: c.sendall(struct.pack('>H', n))
)";

struct Peer {
    FILE* output = nullptr;
    unsigned port = 0;
    int pid = 0;

    Peer() {
        output = popen( ( std::string( "exec python3 -c \"" ) + PEER + "\"" ).c_str(), "r" );
        if ( output == nullptr || fscanf( output, "%u %d", &port, &pid ) != 2 ) {
            ADD_FAILURE() << "peer did not start";
        }
    }

    Peer( Peer const& ) = delete;
    Peer& operator=( Peer const& ) = delete;

    ~Peer() {
        if ( pid > 0 ) {
            kill( pid, SIGKILL );
            kill( pid, SIGCONT );
        }
        if ( output != nullptr ) {
            pclose( output );
        }
    }

    std::string NextLine() {
        char line[200000];
        if ( fscanf( output, "%199999s", line ) != 1 ) {
            return {};
        }
        return line;
    }
};

// A fake server in Python: takes connections one at a time, acknowledges every requested frame
// and prints "open", each payload in hexadecimal, and "close". Listens on the port given, or on
// any free port for 0.
inline char const* const SERVER = R"(
import os, socket, struct, sys
port = int(sys.argv[1])
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', port)); s.listen(4)
print(s.getsockname()[1], os.getpid(), flush=True)
while True:
    c, _ = s.accept(); print('open', flush=True); buf = b''
    try:
        while True:
            while len(buf) < 2:
                d = c.recv(65536)
                if not d: raise EOFError
                buf += d
            (n,) = struct.unpack('>H', buf[:2]); head = 2; req = n == 0xFFFF
            if req:
                while len(buf) < 4:
                    d = c.recv(65536)
                    if not d: raise EOFError
                    buf += d
                (n,) = struct.unpack('>H', buf[2:4]); head = 4
            while len(buf) < head + n:
                d = c.recv(65536)
                if not d: raise EOFError
                buf += d
            print(buf[head:head + n].hex(), flush=True); buf = buf[head + n:]
            if req: c.sendall(struct.pack('>H', n))
    except EOFError:
        print('close', flush=True); c.close()
)";

struct Server {
    FILE* output = nullptr;
    unsigned port = 0;
    int pid = 0;

    explicit Server( unsigned wanted = 0 ) {
        output = popen(
            ( std::string( "exec python3 -c \"" ) + SERVER + "\" " + std::to_string( wanted ) )
                .c_str(),
            "r" );
        if ( output == nullptr || fscanf( output, "%u %d", &port, &pid ) != 2 ) {
            ADD_FAILURE() << "server did not start";
        }
    }

    Server( Server const& ) = delete;
    Server& operator=( Server const& ) = delete;

    ~Server() { Kill(); }

    void Kill() {
        if ( pid > 0 ) {
            kill( pid, SIGKILL );
            pid = 0;
        }
        if ( output != nullptr ) {
            pclose( output );
            output = nullptr;
        }
    }

    std::string NextLine() {
        char line[200000];
        if ( fscanf( output, "%199999s", line ) != 1 ) {
            return {};
        }
        return line;
    }
};

inline std::string Hex( std::vector<std::uint8_t> const& bytes ) {
    std::string out;
    char digits[3];
    for ( std::uint8_t b : bytes ) {
        std::snprintf( digits, sizeof digits, "%02x", b );
        out += digits;
    }
    return out;
}

}  // namespace LoopbackPeers

#!/usr/bin/env python3
"""Measures the server's socket engine with many loopback connections.

Starts the echo server of the network tests (NetworkEchoServer), opens N connections to it from
several loopback source addresses (127.0.0.2 and up, so more than one source port range is
available), has each echo one small framed datagram, and prints for every N:

  conn/s         connections opened per second, from the first connect until every connection
                 has had its first small datagram echoed (the client is Python: this bounds the
                 rate from below; the network benchmarks measure accepts alone, and
                 BM_AcceptHeld* their rate with 1,000 to 15,000 connections held open against a
                 raw accept4 loop, which shows whether accepting stays linear)
  user B/conn    growth of the server's resident memory per idle connection
  kernel B/conn  growth of the kernel's slab and TCP buffer memory per connection, both ends
                 (the machine's figure, so other work on a shared machine adds noise)
  echo MB/s      echo of 14,000-byte framed datagrams over 1, 100 and 1,000 of the connections,
                 one datagram in flight per connection

Run by hand (not in CI), on a build of the bench preset:
  scripts/measure-connections.py --counts 10000,50000,100000
  scripts/measure-connections.py --server-args=--bytes    # the engine alone, no datagram readers
Each process may hold at most its hard RLIMIT_NOFILE descriptors; the script says so and stops
at the largest count that fits. Raise the hard limit (ulimit -Hn, limits.conf) for 100,000.
"""
import argparse
import os
import resource
import select
import socket
import struct
import subprocess
import sys
import time

DATAGRAM = 14000


def frame(payload):
    return struct.pack(">H", len(payload)) + payload


def raise_descriptor_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


def rss_bytes(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def kernel_memory_bytes():
    """The kernel's slab (socket structures live there) plus the TCP buffer pages. The whole
    machine's figure: other work on a shared machine shows in it too."""
    total = 0
    with open("/proc/meminfo") as meminfo:
        for line in meminfo:
            if line.startswith("Slab:"):
                total += int(line.split()[1]) * 1024
    with open("/proc/net/sockstat") as sockstat:
        for line in sockstat:
            if line.startswith("TCP:"):
                fields = line.split()
                total += int(fields[fields.index("mem") + 1]) * os.sysconf("SC_PAGE_SIZE")
    return total


class Server:
    def __init__(self, program, extra):
        self.process = subprocess.Popen([program] + extra + ["127.0.0.1", "0"],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True)
        first = self.process.stdout.readline().split()
        if len(first) != 2 or first[0] != "port":
            raise SystemExit(f"the echo server did not start: {first}")
        self.port = int(first[1])

    def counts(self):
        self.process.stdin.write("\n")
        self.process.stdin.flush()
        fields = self.process.stdout.readline().split()
        return int(fields[1]), int(fields[3])

    def wait_accepted(self, count, limit):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            accepted, _ = self.counts()
            if accepted >= count:
                return time.monotonic()
            time.sleep(0.01)
        raise SystemExit(f"the server accepted {self.counts()[0]} of {count} connections")

    def stop(self):
        self.process.stdin.close()
        try:
            self.process.wait(30)
        except subprocess.TimeoutExpired:
            self.process.kill()


class Connection:
    __slots__ = ("sock", "pending", "expected", "received")

    def __init__(self, sock):
        self.sock = sock
        self.pending = b""
        self.expected = b""
        self.received = bytearray()


def open_connections(port, count, sources):
    """Connects count sockets, each sending one small datagram once connected, and waits for
    every echo. Returns the connections and when the first connect started."""
    poller = select.epoll()
    connections = {}
    started = time.monotonic()
    ping = frame(b"ping")
    for i in range(count):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        sock.bind((f"127.0.0.{2 + i % sources}", 0))
        error = sock.connect_ex(("127.0.0.1", port))
        if error not in (0, 115):  # EINPROGRESS
            raise SystemExit(f"connect {i} failed: {os.strerror(error)}")
        connection = Connection(sock)
        connection.pending = ping
        connection.expected = ping
        connections[sock.fileno()] = connection
        poller.register(sock.fileno(), select.EPOLLOUT | select.EPOLLIN)
        if i % 256 == 255:
            pump(poller, connections, 0)
    waiting = len(connections)
    deadline = time.monotonic() + 120
    while waiting > 0:
        if time.monotonic() > deadline:
            raise SystemExit(f"{waiting} connections got no echo")
        waiting = pump(poller, connections, 1.0)
    poller.close()
    return list(connections.values()), started


def pump(poller, connections, timeout):
    """One round of sends and receives; answers how many connections still wait for an echo."""
    for fd, events in poller.poll(timeout):
        connection = connections[fd]
        if events & select.EPOLLOUT and connection.pending:
            try:
                sent = connection.sock.send(connection.pending)
                connection.pending = connection.pending[sent:]
            except BlockingIOError:
                pass
            if not connection.pending:
                poller.modify(fd, select.EPOLLIN)
        if events & select.EPOLLIN:
            try:
                data = connection.sock.recv(65536)
            except BlockingIOError:
                data = None
            if data == b"":
                raise SystemExit("the server closed a connection")
            if data:
                connection.received += data
                if len(connection.received) >= len(connection.expected):
                    poller.unregister(fd)
    return sum(1 for c in connections.values() if len(c.received) < len(c.expected))


def echo_throughput(connections, seconds):
    """Keeps one 14,000-byte datagram in flight on each connection; answers bytes echoed per
    second. Waits for the datagrams still in flight at the end, so the next round starts clean."""
    payload = frame(os.urandom(DATAGRAM))
    poller = select.epoll()
    by_fd = {}
    for connection in connections:
        connection.pending = payload
        connection.received = bytearray()
        by_fd[connection.sock.fileno()] = connection
        poller.register(connection.sock.fileno(), select.EPOLLIN | select.EPOLLOUT | select.EPOLLET)
    in_flight = len(connections)
    echoed = 0
    start = time.monotonic()
    elapsed = None
    while in_flight > 0:
        if elapsed is None and time.monotonic() - start >= seconds:
            elapsed = time.monotonic() - start
        if time.monotonic() - start > seconds + 60:
            raise SystemExit(f"{in_flight} echoes did not come back")
        for fd, events in poller.poll(0.5):
            connection = by_fd[fd]
            while True:
                try:
                    data = connection.sock.recv(65536)
                except BlockingIOError:
                    break
                if not data:
                    raise SystemExit("the server closed a connection")
                connection.received += data
                while len(connection.received) >= len(payload):
                    if bytes(connection.received[:len(payload)]) != payload:
                        raise SystemExit("an echo differs from what was sent")
                    del connection.received[:len(payload)]
                    in_flight -= 1
                    if elapsed is None:
                        echoed += DATAGRAM
                        connection.pending += payload
                        in_flight += 1
            while connection.pending:
                try:
                    sent = connection.sock.send(connection.pending)
                    connection.pending = connection.pending[sent:]
                except BlockingIOError:
                    break
    for connection in connections:
        poller.unregister(connection.sock.fileno())
    poller.close()
    return echoed / elapsed


def measure(args, count):
    server = Server(args.server, args.server_args)
    try:
        time.sleep(0.5)
        base_rss = rss_bytes(server.process.pid)
        base_tcp = kernel_memory_bytes()
        connections, started = open_connections(server.port, count, args.sources)
        accepted_at = server.wait_accepted(count, 60)
        accepts = count / max(time.monotonic() - started, 1e-9)
        del accepted_at
        time.sleep(1.0)
        user = (rss_bytes(server.process.pid) - base_rss) / count
        kernel = (kernel_memory_bytes() - base_tcp) / count
        echo = []
        for k in args.echo:
            if k <= count:
                echo.append((k, echo_throughput(connections[:k], args.seconds) / 1e6))
        for connection in connections:
            connection.sock.close()
        return accepts, user, kernel, echo
    finally:
        server.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--server", default="build/bench/Components/Network/NetworkEchoServer")
    parser.add_argument("--server-args", default="", help="extra arguments, e.g. --posix")
    parser.add_argument("--counts", default="10000,50000,100000")
    parser.add_argument("--sources", type=int, default=4,
                        help="loopback source addresses, 127.0.0.2 and up")
    parser.add_argument("--echo", default="1,100,1000",
                        help="connections that echo 14,000-byte datagrams")
    parser.add_argument("--seconds", type=float, default=5.0)
    args = parser.parse_args()
    args.server_args = args.server_args.split()
    args.echo = [int(k) for k in args.echo.split(",")]
    hard = raise_descriptor_limit()
    print(f"load average {os.getloadavg()}; descriptor limit {hard} per process")
    print(f"{'connections':>12} {'conn/s':>10} {'user B/conn':>12} {'kernel B/conn':>14}"
          "  echo MB/s (connections)")
    for count in (int(c) for c in args.counts.split(",")):
        if count + 64 > hard:
            print(f"{count:>12} skipped: needs {count + 64} descriptors per process, the hard "
                  f"limit is {hard}")
            continue
        accepts, user, kernel, echo = measure(args, count)
        echoes = "  ".join(f"{mb:.1f} ({k})" for k, mb in echo)
        print(f"{count:>12} {accepts:>10.0f} {user:>12.0f} {kernel:>14.0f}  {echoes}", flush=True)
    print(f"load average {os.getloadavg()}")


if __name__ == "__main__":
    sys.exit(main())

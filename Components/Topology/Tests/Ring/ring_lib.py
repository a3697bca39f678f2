"""ring_lib.py - starts a fake server and a ring of RingNode processes on 127.0.0.1 and reads
what they print; shared by the ring test and the ring benchmark."""

import os
import queue
import re
import signal
import socket
import subprocess
import threading
import time


def free_ports(count):
    """Distinct free ports, ascending, so that the ring order is the start order."""
    sockets, ports = [], []
    for _ in range(count):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        sockets.append(s)
        ports.append(s.getsockname()[1])
    for s in sockets:
        s.close()
    return sorted(ports)


KEYWORDS = re.compile(r"(HOP|REPORT|READY|ORIGINATE|SENDFAIL|REPORTFAIL) ")


class Process:
    """One child whose output lines are collected on a thread of their own."""

    def __init__(self, name, args):
        self.name = name
        self.lines = queue.Queue()
        self.all = []
        self.raw = []
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True, bufsize=1)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            line = line.rstrip("\n")
            self.raw.append(line)
            # Log lines of the libraries have no newline of their own: find the keyword.
            found = KEYWORDS.search(line)
            if found:
                line = line[found.start():]
                self.lines.put(line)
            self.all.append(line)

    def wait_for(self, pattern, timeout):
        deadline = time.time() + timeout
        regex = re.compile(pattern)
        while time.time() < deadline:
            try:
                line = self.lines.get(timeout=max(0.01, deadline - time.time()))
            except queue.Empty:
                break
            if regex.search(line):
                return line
        raise TimeoutError(f"{self.name}: no line matching {pattern!r} in {timeout} s")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


def fields(line):
    return dict(item.split("=", 1) for item in line.split()[1:] if "=" in item)


class Ring:
    def __init__(self, binary, size, extra=1, originate=None):
        ports = free_ports(size + 1)
        self.server_port, self.ports = ports[0], ports[1:]
        self.server = Process("server", [binary, "server", str(self.server_port)])
        self.server.wait_for("^READY", 10)
        ring = ",".join(str(p) for p in self.ports)
        self.nodes = []
        for index, port in enumerate(self.ports):
            args = [binary, "node", str(port), str(self.server_port), ring, "--extra", str(extra)]
            if index == 0 and originate is not None:
                args += ["--originate", str(originate)]
            self.nodes.append(Process(f"node{index}", args))
        for node in self.nodes:
            node.wait_for("^READY", 20)

    def kill(self, index, sig=signal.SIGKILL):
        os.kill(self.nodes[index].proc.pid, sig)

    def close(self):
        for node in self.nodes:
            if node.proc.poll() is None:
                try:
                    os.kill(node.proc.pid, signal.SIGCONT)
                except ProcessLookupError:
                    pass
            node.stop()
        self.server.stop()

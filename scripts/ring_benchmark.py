#!/usr/bin/env python3
"""ring_benchmark.py - rings of real nodes on 127.0.0.1 and the figures of the ring: the time of a
keep-alive with ttl N-1 from node 0 to the fake server and per hop, messages per second through
ten nodes, memory and threads per node, memory per idle connection, and recovery after kill -9.

    scripts/ring_benchmark.py [--binary build/bench/Components/Topology/RingNode] [10 50 200]

Build the node first: cmake --preset bench && cmake --build --preset bench --target RingNode
"""

import argparse
import os
import signal
import socket
import statistics
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "Components", "Topology", "Tests", "Ring"))

from ring_lib import Process, Ring, fields  # noqa: E402


def memory_kib(pid):
    values = {}
    with open(f"/proc/{pid}/smaps_rollup") as rollup:
        for line in rollup:
            parts = line.split()
            if parts[0] in ("Rss:", "Pss:"):
                values[parts[0][:-1]] = int(parts[1])
    return values["Rss"], values["Pss"]


def threads(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


def originated(ring):
    times = {}
    for line in ring.nodes[0].all:
        if line.startswith("ORIGINATE"):
            f = fields(line)
            times[f["seq"]] = float(f["at"])
    return times


def full_chain_reports(ring, size, count, timeout):
    """Reports of keep-alives that crossed every node, as (seq, seconds from origin)."""
    last = str(ring.ports[-1])
    found = []
    deadline = time.time() + timeout
    while len(found) < count and time.time() < deadline:
        line = ring.server.wait_for("^REPORT", max(0.1, deadline - time.time()))
        f = fields(line)
        if f["from"] == last and f["ttl"] == "1":
            start = originated(ring).get(f["seq"])
            if start is not None:
                found.append((f["seq"], float(f["at"]) - start))
    return found


def idle_connection_kib(ring, count=100):
    pid = ring.nodes[1].proc.pid
    _, before = memory_kib(pid)
    sockets = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", ring.ports[1]))
        sockets.append(s)
    time.sleep(1.0)
    _, after = memory_kib(pid)
    for s in sockets:
        s.close()
    return (after - before) / count


def measure(binary, size):
    started = time.time()
    ring = Ring(binary, size, extra=1, originate=1.0)
    try:
        reports = full_chain_reports(ring, size, 5, 60 + size)
        settled = time.time() - started
        if not reports:
            print(f"ring of {size}: no keep-alive crossed the whole chain")
            return
        trip = statistics.median(t for _, t in reports)
        rss, pss, count = [], [], []
        for node in ring.nodes:
            r, p = memory_kib(node.proc.pid)
            rss.append(r)
            pss.append(p)
            count.append(threads(node.proc.pid))
        idle = idle_connection_kib(ring)
        print(f"ring of {size}: settled after {settled:.1f} s; keep-alive ttl {size - 1} node 0 to "
              f"server {trip * 1000:.1f} ms (median of {len(reports)}), "
              f"{trip * 1000 / (size - 1):.2f} ms per hop")
        print(f"  per node: RSS {statistics.mean(rss) / 1024:.1f} MiB, "
              f"PSS {statistics.mean(pss) / 1024:.1f} MiB, threads {statistics.mean(count):.1f} "
              f"(min {min(count)}, max {max(count)}); idle connection {idle:.0f} KiB PSS")
        victim = size // 2
        killed = time.time()
        ring.kill(victim)
        last = str(ring.ports[-1])
        recovered = None
        deadline = killed + 120
        while recovered is None and time.time() < deadline:
            line = ring.server.wait_for("^REPORT", max(0.1, deadline - time.time()))
            f = fields(line)
            start = originated(ring).get(f["seq"], 0)
            if f["from"] == last and start > killed:
                recovered = float(f["at"]) - killed
        print(f"  kill -9 of node {victim}: the chain reaches the last node again after "
              + (f"{recovered:.1f} s" if recovered is not None else "more than 120 s"))
    finally:
        ring.close()


def throughput(binary, size=10, messages=2000):
    ring = Ring(binary, size, extra=1)
    try:
#Node 0 starts again once its peers listen, and sends as fast as it can.
        time.sleep(3)
        node0 = ring.nodes[0]
        node0.stop()
        args = [binary, "node", str(ring.ports[0]), str(ring.server_port),
                ",".join(str(p) for p in ring.ports), "--extra", "1",
                "--originate", "0.00001", "--count", str(messages)]
        ring.nodes[0] = Process("node0", args)
        ring.nodes[0].wait_for("^READY", 20)
        last = str(ring.ports[-1])
        times = []
        deadline = time.time() + 120
        while len(times) < messages and time.time() < deadline:
            try:
                line = ring.server.wait_for("^REPORT", 10)
            except TimeoutError:
                break
            if fields(line)["from"] == last:
                times.append(float(fields(line)["at"]))
        if len(times) > 10:
            rate = (len(times) - 1) / (times[-1] - times[0])
            print(f"throughput through {size} nodes: {rate:.0f} messages/s "
                  f"({len(times)} of {messages} crossed every node)")
        else:
            print(f"throughput through {size} nodes: only {len(times)} messages crossed")
    finally:
        ring.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default=os.path.join(ROOT, "build", "bench", "Components",
                                                         "Topology", "RingNode"))
    parser.add_argument("sizes", nargs="*", type=int, default=[10, 50, 200])
    args = parser.parse_args()
    print("load average:", open("/proc/loadavg").read().split()[:3])
    for size in args.sizes:
        measure(args.binary, size)
    throughput(args.binary)
    print("load average:", open("/proc/loadavg").read().split()[:3])


if __name__ == "__main__":
    main()

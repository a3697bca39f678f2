#!/usr/bin/env python3
"""Measures the server's message reflector holding many real reflection connections.

Runs BM_ReflectorHeldConnections of the bench build's ServerBenchmarks: a child process opens
the connections from distinct loopback addresses (127.1.x.y) into the server engine's acceptor and
demultiplexer, each sending an agent's reflection request; the reflector's two passes then run
once a second (keep-alive interval 30 s, so each connection hears a keep-alive about every 31 s)
for the duration given. Prints, with the load average before and after (a shared machine makes
the figures rough):

  cpu_s              the server process's CPU seconds (user and system) over the duration
  cpu_percent        the same as a share of one core
  bytes_per_conn     growth of the server's resident memory per connection once all are held
                     (the engine's pumps and buffers, the demultiplexer's and the reflector's
                     bookkeeping), and at the end of the run (bytes_per_conn_end)
  keepalives_heard   keep-alive datagrams the agents' process received

Run by hand (not in CI), on a build of the bench preset:
  cmake --preset bench && cmake --build --preset bench --target ServerBenchmarks
  scripts/measure-reflector.py                       # 10,000 connections for 10 minutes
  scripts/measure-reflector.py --duration 40         # a smoke run
Each process holds one descriptor per connection (the server's and the agents' are separate
processes), so the hard RLIMIT_NOFILE must exceed the connection count by about 200.
"""
import argparse
import json
import os
import subprocess
import sys


def load_average():
    with open("/proc/loadavg") as loadavg:
        return " ".join(loadavg.read().split()[:3])


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--duration", type=int, default=600, help="seconds of passes (600)")
    parser.add_argument("--connections", type=int, default=10000, help="reflection connections (10000)")
    parser.add_argument("--binary", default=os.path.join(here, "..", "build", "bench", "Components",
                                                         "Server", "ServerBenchmarks"))
    args = parser.parse_args()
    environment = dict(os.environ, KORVEL_REFLECTOR_SECONDS=str(args.duration),
                       KORVEL_REFLECTOR_CONNECTIONS=str(args.connections))
    print(f"load average before: {load_average()}", flush=True)
    run = subprocess.run([args.binary, "--benchmark_filter=BM_ReflectorHeldConnections",
                          "--benchmark_format=json"], env=environment, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True, check=False)
    print(f"load average after:  {load_average()}")
    if run.returncode != 0:
        print(f"the benchmark failed with status {run.returncode}", file=sys.stderr)
        return 1
    result = json.loads(run.stdout)["benchmarks"][0]
    if result.get("error_occurred"):
        print(f"the benchmark reported: {result.get('error_message')}", file=sys.stderr)
        return 1
    for name in ("connections", "seconds", "cpu_s", "cpu_percent", "bytes_per_conn",
                 "bytes_per_conn_end", "keepalives_heard", "agent_bytes_heard", "agents_ended"):
        print(f"{name:20} {result[name]:.6g}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

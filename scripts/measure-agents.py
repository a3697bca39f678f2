#!/usr/bin/env python3
"""Measures agents registered to the ring registration double on this machine.

  idle: one agent, no sensors, left idle: memory (RSS, PSS), threads, descriptors, CPU time and
        wake-ups of the supervisor and the main child, and the time from exec to the first
        registration request and to the peer port listening.
  ring: N agents in one ring: keep-alive messages and peer-link octets per agent per minute.

Needs a build with KorvelClient and RingRegistrationDouble (e.g. the bench preset). Not run in CI.
"""
import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time


def free_ports(count):
    sockets = [socket.socket() for _ in range(count)]
    for s in sockets:
        s.bind(("0.0.0.0", 0))
    ports = [s.getsockname()[1] for s in sockets]
    for s in sockets:
        s.close()
    return ports


def listening(port):
    with socket.socket() as s:
        s.settimeout(0.2)
        return s.connect_ex(("127.0.0.1", port)) == 0


class Double:
    def __init__(self, program, key_folder, ports):
        self.process = subprocess.Popen([program, key_folder] + [str(p) for p in ports],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        first = self.process.stdout.readline().split()
        self.port = int(first[1])
        self.requests = []
        os.set_blocking(self.process.stdout.fileno(), False)

    def poll(self):
        while True:
            line = self.process.stdout.readline()
            if not line:
                return
            parts = line.split()
            if parts and parts[0] == "request":
                self.requests.append((float(parts[1]), parts[2]))

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(10)


class Agent:
    def __init__(self, root, program, key_folder, server_port, listen_port, log_level):
        self.root = root
        self.bin = os.path.join(root, "bin")
        os.makedirs(self.bin)
        os.makedirs(os.path.join(root, "home"))
        self.exe = os.path.join(self.bin, "KorvelClient")
        shutil.copy2(program, self.exe)
        for name in os.listdir(key_folder):
            shutil.copy2(os.path.join(key_folder, name), self.bin)
        self.env = dict(os.environ, HOME=os.path.join(root, "home"))
        self.listen_port = listen_port
        self.command("config", "set-string", "ServerName", "127.0.0.1")
        for key, value in (("ServerPort", server_port), ("ListenPort", listen_port),
                           ("StartupDelayInSeconds", 0), ("LogVerbosityLevel", log_level)):
            self.command("config", "set-number", key, str(value))

    def command(self, *arguments):
        subprocess.run([self.exe] + list(arguments), env=self.env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def start(self):
        self.exec_time = time.time()
        self.process = subprocess.Popen([self.exe, "-d"], env=self.env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def child(self):
        try:
            with open(f"/proc/{self.process.pid}/task/{self.process.pid}/children") as f:
                children = f.read().split()
            return int(children[0]) if children else None
        except OSError:
            return None

    def logs(self):
        text = ""
        folder = os.path.join(self.bin, "Logs")
        if os.path.isdir(folder):
            for name in sorted(os.listdir(folder)):
                with open(os.path.join(folder, name), errors="replace") as f:
                    text += f.read()
        return text

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(60)
        except subprocess.TimeoutExpired:
            self.process.kill()


def field(path, name):
    with open(path) as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return 0


def snapshot(pid):
    """Memory, threads, descriptors, CPU seconds and context switches of one process."""
    rollup = f"/proc/{pid}/smaps_rollup"
    with open(f"/proc/{pid}/stat") as f:
        stat = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    switches = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        status = f"/proc/{pid}/task/{task}/status"
        switches += field(status, "voluntary_ctxt_switches")
        switches += field(status, "nonvoluntary_ctxt_switches")
    return {
        "rss_kb": field(rollup, "Rss"),
        "pss_kb": field(rollup, "Pss"),
        "threads": field(f"/proc/{pid}/status", "Threads"),
        "fds": len(os.listdir(f"/proc/{pid}/fd")),
        "cpu_s": (int(stat[11]) + int(stat[12])) / ticks,
        "switches": switches,
    }


def wait_for(condition, seconds):
    end = time.time() + seconds
    while time.time() < end:
        if condition():
            return True
        time.sleep(0.005)
    return False


def idle(arguments, work, key_folder):
    port = free_ports(1)[0]
    double = Double(arguments.double, key_folder, [port])
    agent = Agent(os.path.join(work, "agent"), arguments.client, key_folder, double.port, port, 1)
    agent.start()
    wait_for(lambda: (double.poll(), len(double.requests) > 0)[1], 120)
    first_request = double.requests[0][0] - agent.exec_time if double.requests else None
    wait_for(lambda: listening(port), 120)
    listen = time.time() - agent.exec_time
    print(f"exec to first registration request: {first_request:.3f} s")
    print(f"exec to peer port listening: {listen:.3f} s")
    time.sleep(30)  # settle after registration
    child = agent.child()
    pids = {"supervisor": agent.process.pid, "main child": child}
    start = {name: snapshot(pid) for name, pid in pids.items()}
    began = time.time()
    time.sleep(arguments.minutes * 60)
    minutes = (time.time() - began) / 60
    end = {name: snapshot(pid) for name, pid in pids.items()}
    total_pss = 0
    for name in pids:
        s, e = start[name], end[name]
        cpu = e["cpu_s"] - s["cpu_s"]
        total_pss += e["pss_kb"]
        print(f"{name}: RSS {e['rss_kb'] / 1024:.1f} MB, PSS {e['pss_kb'] / 1024:.1f} MB, "
              f"{e['threads']} threads, {e['fds']} descriptors, CPU {cpu:.2f} s in "
              f"{minutes:.1f} min ({100 * cpu / (minutes * 60):.4f}% of a core), "
              f"{(e['switches'] - s['switches']) / minutes:.0f} wake-ups/min, "
              f"CPU since start {e['cpu_s']:.2f} s")
    print(f"process tree PSS: {total_pss / 1024:.1f} MB")
    double.poll()
    print(f"registration requests: {len(double.requests)}")
    agent.stop()
    double.stop()


def peer_octets(ports):
    """Octets sent on established connections between the agents' listen ports."""
    out = subprocess.run(["ss", "-tinH", "state", "established"], capture_output=True,
                         text=True).stdout
    total = 0
    lines = out.splitlines()
    for i in range(0, len(lines) - 1):
        parts = lines[i].split()
        if len(parts) < 4 or not parts[2].startswith("127.0.0.1:"):
            continue
        local = int(parts[2].rsplit(":", 1)[1])
        remote = int(parts[3].rsplit(":", 1)[1])
        if local not in ports and remote not in ports:
            continue
        for item in lines[i + 1].split():
            if item.startswith("bytes_acked:"):
                total += int(item.split(":")[1])
    return total


def ring(arguments, work, key_folder):
    ports = free_ports(arguments.agents)
    double = Double(arguments.double, key_folder, ports)
    agents = [Agent(os.path.join(work, f"agent{i}"), arguments.client, key_folder, double.port,
                    p, 41) for i, p in enumerate(ports)]
    for agent in agents:
        agent.start()
    wait_for(lambda: all(listening(p) for p in ports), 180)
    time.sleep(30)  # the ring settles
    marker = "Sending control TO PEER ONLYkeepalive message"
    sent = [a.logs().count(marker) for a in agents]
    octets = peer_octets(set(ports))
    began = time.time()
    time.sleep(arguments.minutes * 60)
    minutes = (time.time() - began) / 60
    octets = peer_octets(set(ports)) - octets
    per = [(a.logs().count(marker) - s) / minutes for a, s in zip(agents, sent)]
    print(f"{arguments.agents} agents, {minutes:.1f} min")
    print(f"keep-alives sent per agent per minute: min {min(per):.1f}, "
          f"mean {sum(per) / len(per):.1f}, max {max(per):.1f}")
    print(f"peer-link octets per agent per minute (all traffic between agents): "
          f"{octets / len(agents) / minutes:.0f}")
    double.poll()
    print(f"registration requests: {len(double.requests)}")
    for agent in agents:
        agent.stop()
    double.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["idle", "ring"])
    parser.add_argument("--client", required=True)
    parser.add_argument("--double", required=True)
    parser.add_argument("--minutes", type=float, default=10)
    parser.add_argument("--agents", type=int, default=10)
    arguments = parser.parse_args()
    work = tempfile.mkdtemp(prefix="measure-agents-")
    key_folder = os.path.join(work, "key")
    os.makedirs(key_folder)
    try:
        (idle if arguments.mode == "idle" else ring)(arguments, work, key_folder)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

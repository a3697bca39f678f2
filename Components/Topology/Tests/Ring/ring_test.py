"""ring_test.py - a ring of five real nodes: a keep-alive travels the chain in order and its
report reaches the fake server; killed and stopped nodes are passed over."""

import signal
import sys
import time

from ring_lib import Ring, fields


def hops_of(ring, sequence, timeout):
    """The ports that printed the sequence's hop, in time order, once the server has its report."""
    report = None
    deadline = time.time() + timeout
    while report is None:
        for line in list(ring.server.all):
            if line.startswith("REPORT") and fields(line)["seq"] == str(sequence):
                report = fields(line)
        if report is None:
            if time.time() > deadline:
                raise TimeoutError(f"no report of {sequence}")
            time.sleep(0.05)
    hops = []
    for index, node in enumerate(ring.nodes):
        for line in node.all:
            f = fields(line)
            if line.startswith("HOP") and f.get("seq") == str(sequence):
                hops.append((float(f["at"]), index, int(f["ttl"])))
    hops.sort()
    return [index for _, index, _ in hops], [ttl for _, _, ttl in hops], report


def check(condition, text):
    if not condition:
        raise AssertionError(text)
    print("ok:", text)


def main(binary):
    # Two stand-bys each way: the ring outlives one killed and one stopped node.
    ring = Ring(binary, 5, extra=2, originate=1.0)
    try:
        # Nodes start one after another; the chain is whole once every node has reached its
        # peers, within a few passes of the connecting threads.
        order, ttls, report = [], [], None
        deadline = time.time() + 30
        while time.time() < deadline and order != [1, 2, 3, 4]:
            line = ring.server.wait_for("^REPORT", 30)
            order, ttls, report = hops_of(ring, int(fields(line)["seq"]), 10)
        check(order == [1, 2, 3, 4], f"the chain in order: {order}")
        check(ttls == [4, 3, 2, 1], f"the ttl counts down: {ttls}")
        check(report["from"] == str(ring.ports[4]) and report["ttl"] == "1",
              "the last node reports to the server")

        ring.kill(2)
        closed = False
        deadline = time.time() + 60
        while time.time() < deadline and not closed:
            line = ring.server.wait_for("^REPORT", 30)
            order, _, report = hops_of(ring, int(fields(line)["seq"]), 10)
            closed = order == [1, 3, 4]
        check(closed, f"the ring closes around a killed node: {order}")

        ring.kill(3, signal.SIGSTOP)
        passed = False
        deadline = time.time() + 60
        while time.time() < deadline and not passed:
            line = ring.server.wait_for("^REPORT", 30)
            order, _, report = hops_of(ring, int(fields(line)["seq"]), 10)
            passed = order == [1, 4]
        check(passed, f"a stopped node is passed over after its acknowledgement time-out: {order}")
        # Library log lines end without a newline, so the time-out line is read only once the
        # node prints its next line: wait for it.
        deadline = time.time() + 10
        logged = False
        while not logged and time.time() < deadline:
            logged = any("Timed out trying to get size acknowledgement" in line
                         for line in list(ring.nodes[1].raw))
            if not logged:
                time.sleep(0.05)
        check(logged, "the missing acknowledgement is logged")
    except BaseException:
        for process in [ring.server] + ring.nodes:
            print(f"--- {process.name} (exit {process.proc.poll()})")
            print("\n".join(process.raw[-12:]))
        raise
    finally:
        ring.close()


if __name__ == "__main__":
    main(sys.argv[1])

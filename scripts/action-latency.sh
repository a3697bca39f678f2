#!/bin/sh
# action-latency.sh [runs] - how long an action inserted as rows takes to run on agents.
#
# Repeats the end-to-end action test of the test build RUNS times (default 5): the KorvelServer
# program on a throwaway PostgreSQL database and three real agents on this machine that are each
# other's peers; a package with one file of 40 chunks and an action that runs its command are
# inserted as rows and the file is placed under its hash. A run gives the seconds from the insert
# until the last of the three agents has run the command, and how many chunks each agent took
# from the server and from its peers; the summary gives the minimum, median and maximum, with
# the load average before and after (the machine may be shared: the figures are rough). A run
# takes about three minutes, most of it waiting for the agents to become peers.
# Build first: cmake --preset test && cmake --build --preset test --target ServerTests.
set -eu
cd "$(dirname "$0")/.."
runs=${1:-5}
tests=build/test/Components/Server/ServerTests
[ -x "$tests" ] || { echo "No $tests; build ServerTests first." >&2; exit 1; }
work=$(mktemp -d /tmp/korvel-action-latency-XXXXXX)
trap 'rm -rf "$work"' EXIT
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
i=0
while [ "$i" -lt "$runs" ]; do
    i=$((i + 1))
    "$tests" --gtest_filter='AgentActionEndToEndTest.*' >"$work/out" 2>&1 || true
    line=$(grep "^Insert to the last of" "$work/out" || true)
    if [ -z "$line" ]; then
        echo "run $i: no figure (failed or skipped)"
        continue
    fi
    echo "run $i, $line; $(grep '^Agent [0-9]*:' "$work/out" | sed 's/^Agent \([0-9]*\): /\1: /' | tr '\n' ';' | sed 's/;$//')"
    # The number before the final "s".
    echo "$line" | awk '{ print $(NF - 1) }' >>"$work/seconds"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
[ -s "$work/seconds" ] || exit 1
sort -n "$work/seconds" | awk '
    { v[NR] = $1 }
    END { printf "insert to the last completion: min %.1f s  median %.1f s  max %.1f s  (%d runs)\n", v[1], v[int((NR + 1) / 2)], v[NR], NR }'

#!/bin/sh
# question-latency.sh [runs] - how long content inserted as rows takes to be answered by agents.
#
# Repeats the end-to-end test of the test build RUNS times (default 5): the whole server on a
# throwaway PostgreSQL database and three real agents on this machine that have registered and
# gone quiet; a shell sensor and a question about it are inserted as rows, and once all three
# have answered, a second question about the same sensor. For each insert a run gives the
# seconds until an agent held the question (the server hash through the reflector and a forced
# registration), until the first answer was in the server's result cache and until all three
# were; the summary gives the minimum, median and maximum of each, with the load average before
# and after (the machine may be shared: the figures are rough).
# Build first: cmake --preset test && cmake --build --preset test --target ServerTests.
set -eu
cd "$(dirname "$0")/.."
runs=${1:-5}
tests=build/test/Components/Server/ServerTests
[ -x "$tests" ] || { echo "No $tests; build ServerTests first." >&2; exit 1; }
work=$(mktemp -d /tmp/korvel-question-latency-XXXXXX)
trap 'rm -rf "$work"' EXIT
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
i=0
while [ "$i" -lt "$runs" ]; do
    i=$((i + 1))
    "$tests" --gtest_filter='AgentQuestionEndToEndTest.*' >"$work/out" 2>&1 || true
    for phase in "New sensor and question" "Question"; do
        line=$(grep "^$phase: insert to" "$work/out" || true)
        if [ -z "$line" ]; then
            echo "run $i, $phase: no figures (failed)"
            continue
        fi
        echo "run $i, $line"
        # The three numbers, each followed by "s," or a final "s".
        echo "$line" | awk '{ for (i = 1; i <= NF; ++i) if ($i == "s," || $i == "s") printf "%s ", $(i - 1); print "" }' \
            >>"$work/$phase"
    done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
for phase in "New sensor and question" "Question"; do
    [ -s "$work/$phase" ] || continue
    echo "$phase:"
    for column in 1 2 3; do
        case $column in
        1) name="held" ;;
        2) name="first answer" ;;
        3) name="all answers" ;;
        esac
        cut -d' ' -f"$column" "$work/$phase" | sort -n | awk -v name="$name" '
            { v[NR] = $1 }
            END { printf "  %-13s min %.1f s  median %.1f s  max %.1f s  (%d runs)\n", name, v[1], v[int((NR + 1) / 2)], v[NR], NR }'
    done
done

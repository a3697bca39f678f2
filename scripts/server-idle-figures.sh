#!/bin/sh
# server-idle-figures.sh [KorvelServer executable] [folder] - what an idle server costs.
#
# Starts the server role with scripts/local-server.sh (its own throwaway PostgreSQL cluster),
# waits until it has started and then SETTLE seconds (default 20), and measures it over MEASURE
# seconds (default 60): CPU (utime+stime of /proc/<pid>/stat, as % of one core), wake-ups per
# second (voluntary plus involuntary context switches summed over /proc/<pid>/task/*), thread
# count and RSS. Wake-ups and CPU are also listed per thread name, most first (TOP, default
# 10): the threads carry no system names, so after the measurement the log verbosity is raised
# to 96 (the job threads log their waits at 95) for NAMING seconds (default 40, more than one
# configuration refresh), each thread id is named after the log lines it writes, and the
# folder's verbosity is set back.
#
# The executable defaults to the bench build (optimised, no sanitizers), else the test build.
# The folder defaults to a new one under /tmp and is removed at the end. PGPORT as for
# local-server.sh (default here 54339). The server is stopped with SIGTERM at the end.
set -eu
cd "$(dirname "$0")/.."
exe=${1:-}
if [ -z "$exe" ]; then
    for candidate in build/bench/Programs/KorvelServer/KorvelServer \
        build/test/Programs/KorvelServer/KorvelServer; do
        if [ -x "$candidate" ]; then
            exe=$candidate
            break
        fi
    done
fi
[ -x "$exe" ] || { echo "No KorvelServer executable; build KorvelServerProgram first." >&2; exit 1; }
own_folder=0
folder=${2:-}
if [ -z "$folder" ]; then
    folder=$(mktemp -d /tmp/korvel-idle-XXXXXX)
    own_folder=1
fi
folder=$(readlink -f "$folder")
settle=${SETTLE:-20}
seconds=${MEASURE:-60}
naming=${NAMING:-40}
top=${TOP:-10}
export PGPORT=${PGPORT:-54339}

PGPORT=$PGPORT sh scripts/local-server.sh "$exe" "$folder" >"$folder.run.log" 2>&1 &
runner=$!

server_pid() {
    for child in $(ps -o pid= --ppid "$runner" 2>/dev/null); do
        if [ "$(cat "/proc/$child/comm" 2>/dev/null)" = KorvelServer ]; then
            echo "$child"
            return
        fi
    done
}

finish() {
    pid=$(server_pid)
    if [ -n "$pid" ]; then
        kill -TERM "$pid" 2>/dev/null || true
    fi
    wait "$runner" 2>/dev/null || true
    if [ "$own_folder" = 1 ]; then
        rm -rf "$folder" "$folder.run.log"
    fi
}
trap finish EXIT
trap 'exit 130' INT TERM

# Up to two minutes for the cluster and the start.
i=0
until grep -qs "Korvel Server initialized." "$folder"/Logs/*; do
    i=$((i + 1))
    if [ "$i" -gt 240 ] || ! kill -0 "$runner" 2>/dev/null; then
        echo "The server did not start; see $folder.run.log:" >&2
        cat "$folder.run.log" >&2
        exit 1
    fi
    sleep 0.5
done
pid=$(server_pid)
[ -n "$pid" ] || { echo "No KorvelServer process under the runner" >&2; exit 1; }
echo "KorvelServer $pid ($exe) in $folder; settling ${settle}s, then measuring ${seconds}s."
sleep "$settle"

python3 - "$pid" "$seconds" "$folder" "$naming" "$top" "$folder/KorvelServer" <<'EOF'
import glob, os, re, subprocess, sys, time

pid, seconds, folder, naming, top, server = (
    int(sys.argv[1]), float(sys.argv[2]), sys.argv[3], float(sys.argv[4]), int(sys.argv[5]),
    sys.argv[6])
ticks = os.sysconf("SC_CLK_TCK")

def cpu_ticks():
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime and stime, fields 14 and 15

# Per thread: (context switches, nanoseconds on a CPU). The run time comes from schedstat, since
# a thread's ticks are too coarse for threads that each run a few milliseconds a minute.
def switches():
    out = {}
    for task in glob.glob(f"/proc/{pid}/task/*"):
        try:
            text = open(task + "/status").read()
            ran = int(open(task + "/schedstat").read().split()[0])
        except OSError:
            continue  # the thread ended meanwhile
        v = int(re.search(r"^voluntary_ctxt_switches:\s+(\d+)", text, re.M).group(1))
        n = int(re.search(r"^nonvoluntary_ctxt_switches:\s+(\d+)", text, re.M).group(1))
        out[int(os.path.basename(task))] = (v + n, ran)
    return out

def status_value(key):
    text = open(f"/proc/{pid}/status").read()
    return re.search(rf"^{key}:\s+(\S+)", text, re.M).group(1)

c0, s0, t0 = cpu_ticks(), switches(), time.monotonic()
time.sleep(seconds)
c1, s1, t1 = cpu_ticks(), switches(), time.monotonic()
elapsed = t1 - t0
per_thread = {tid: (s1[tid][0] - s0.get(tid, (0, 0))[0]) / elapsed for tid in s1}
cpu_thread = {tid: 100.0 * (s1[tid][1] - s0.get(tid, (0, 0))[1]) / 1e9 / elapsed for tid in s1}
# Threads that ended during the measurement are counted with what they did while seen.
gone = sum(1 for tid in s0 if tid not in s1)

# Name the thread ids after the log lines they write at a high verbosity.
def config(*args):
    return subprocess.run([server, "config", *args], capture_output=True, text=True).stdout.strip()

before = config("get", "LogVerbosityLevel")
config("set", "LogVerbosityLevel", "96")
time.sleep(naming)
if before:
    config("set", "LogVerbosityLevel", before)
else:
    config("remove", "LogVerbosityLevel")
names = {}
for log in glob.glob(os.path.join(folder, "Logs", "*")):
    with open(log, errors="replace") as f:
        for m in re.finditer(r"^\S+\[\d+:(\d+):([^\]]*)\]", f.read(), re.M):
            if m.group(2):
                names[int(m.group(1))] = m.group(2)
if pid not in names:
    names[pid] = "(first thread)"

by_name = {}
cpu_name = {}
counts = {}
for tid, rate in per_thread.items():
    name = names.get(tid, "(unnamed)")
    # Numbered jobs and pools are shown together.
    name = re.sub(r"\d+$", "#", name)
    by_name[name] = by_name.get(name, 0.0) + rate
    cpu_name[name] = cpu_name.get(name, 0.0) + cpu_thread[tid]
    counts[name] = counts.get(name, 0) + 1

cpu = 100.0 * (c1 - c0) / ticks / elapsed
total = sum(per_thread.values())
chunk = sum(rate for name, rate in by_name.items() if name.startswith("processChunkRequests"))
print(f"Measured over {elapsed:.1f} s")
print(f"CPU:               {cpu:.2f} % of one core")
print(f"Wake-ups:          {total:.1f} per second ({total - chunk:.1f} besides the chunk jobs)")
print(f"Threads:           {len(s1)} (ended during the measurement: {gone})")
print(f"RSS:               {int(status_value('VmRSS')) / 1024:.1f} MiB")
print(f"Wake-ups per second and CPU (% of one core) by thread name (top {top} by wake-ups):")
for name, rate in sorted(by_name.items(), key=lambda item: -item[1])[:top]:
    threads = f"{counts[name]} thread{'s' if counts[name] != 1 else ''}"
    print(f"  {rate:9.1f}  {cpu_name[name]:5.2f} %  {name} ({threads})")
print(f"CPU by thread name (top {top}):")
for name, share in sorted(cpu_name.items(), key=lambda item: -item[1])[:top]:
    print(f"  {share:5.2f} %  {name}")
EOF
echo "Load: $(uptime)"

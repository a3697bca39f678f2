#!/bin/sh
# fuzz.sh - builds the fuzz preset (clang, libFuzzer) and runs fuzz targets for a while each.
#   sh scripts/fuzz.sh [seconds per target, default 60] [target names, default all]
# Each target <Name> grows a scratch corpus in build/fuzz/corpus/<Name> from its seeds in
# Components/*/Fuzz/Corpus/<Name>; findings land in build/fuzz/artifacts/<Name>/. Copy a finding
# into the seed folder once it is mended, so CTest replays it from then on.
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-60}
[ $# -gt 0 ] && shift
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "${FUZZ_BUILD_JOBS:-3}"
root=$(pwd)
status=0
for seeds in Components/*/Fuzz/Corpus/*/; do
    name=$(basename "$seeds")
    if [ $# -gt 0 ] && ! echo " $* " | grep -q " $name "; then
        continue
    fi
    binary=$(find build/fuzz/Components -name "${name}Fuzz" -type f -perm -u+x | head -n 1)
    if [ -z "$binary" ]; then
        echo "no fuzz executable for $name" >&2
        status=1
        continue
    fi
    mkdir -p "build/fuzz/corpus/$name" "build/fuzz/artifacts/$name"
    echo "== $name for $seconds s"
    if ! "$root/$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -malloc_limit_mb=1024 -artifact_prefix="$root/build/fuzz/artifacts/$name/" \
        "$root/build/fuzz/corpus/$name" "$root/$seeds" >"build/fuzz/$name.log" 2>&1; then
        echo "   finding: see build/fuzz/$name.log and build/fuzz/artifacts/$name/" >&2
        status=1
    fi
done
exit $status

#!/bin/sh
# test.sh - installs what is missing, builds everything under the sanitizers and runs all tests.
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh
cmake --preset test >/dev/null
cmake --build --preset test
ctest --preset test -j "$(nproc)"

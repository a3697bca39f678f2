#!/bin/sh
# run.sh - installs what is missing, builds the optimised executable and starts KorvelClient.
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh
cmake --preset run >/dev/null
cmake --build --preset run --target KorvelClient
exec ./build/run/Programs/KorvelClient/KorvelClient "$@"

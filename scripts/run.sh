#!/bin/sh
# run.sh - installs what is missing, builds the optimised executable and starts KorvelClient.
#
#   sh scripts/run.sh [agent arguments...]   the agent, as before
#   sh scripts/run.sh --server [folder]      the server role on this machine, in the foreground,
#                                            over a throwaway PostgreSQL cluster (see
#                                            scripts/local-server.sh; Ctrl-C stops both)
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh
cmake --preset run >/dev/null
if [ "${1:-}" = "--server" ]; then
    shift
    cmake --build --preset run --target KorvelServerProgram
    exec sh scripts/local-server.sh ./build/run/Programs/KorvelServer/KorvelServer "$@"
fi
cmake --build --preset run --target KorvelClient
exec ./build/run/Programs/KorvelClient/KorvelClient "$@"

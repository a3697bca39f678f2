#!/bin/sh
# install-deps.sh - installs every Debian package the build, tests and benchmarks need.
# Idempotent: returns at once when everything is already installed. With --fuzz it also installs
# clang and its libFuzzer runtime for the fuzz preset (run by hand, not in CI).
set -eu

PACKAGES="
build-essential cmake ninja-build git pkg-config ccache mold
libgtest-dev libgmock-dev libbenchmark-dev
libboost-dev libboost-filesystem-dev libboost-regex-dev libboost-program-options-dev
libprotobuf-dev protobuf-compiler
libssl-dev openssl
softhsm2 opensc libengine-pkcs11-openssl libp11-kit-dev
libsqlite3-dev
postgresql-15 libpq-dev
libjsoncpp-dev libexpat1-dev libxml2-utils
zlib1g-dev libminizip-dev
libcurl4-openssl-dev
libspdlog-dev libhttp-parser-dev
python3 python3-cryptography libpython3.11-dev
"
if [ "${1:-}" = "--fuzz" ]; then
    PACKAGES="$PACKAGES clang libclang-rt-14-dev"
fi

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

if [ -z "$missing" ]; then
    exit 0
fi

echo "Installing:$missing"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $missing

#!/bin/sh
# local-server.sh <KorvelServer executable> [folder] - runs the server role in the foreground
# over a PostgreSQL cluster of its own that lives only as long as the run.
#
# The folder (default build/local-server) keeps the server's own files between runs: the
# executable's copy, its keys (made with openssl on the first run), server.db and Logs/. The
# cluster's data goes to <folder>/postgres, is made afresh on every run, gets the product's schema
# through `KorvelServer apply-schema`, and is removed when the server stops. PGPORT chooses the
# cluster's port (default 54329); it listens on 127.0.0.1 only.
set -eu
exe=$(readlink -f "$1")
folder=${2:-build/local-server}
port=${PGPORT:-54329}
bin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)

mkdir -p "$folder"
folder=$(readlink -f "$folder")
chmod 0755 "$folder"
# The server runs over the settings and keys of the folder its executable is in.
cp -f "$exe" "$folder/KorvelServer"
server="$folder/KorvelServer"

if [ ! -f "$folder/korvel.pvk" ]; then
    (
        cd "$folder"
        umask 077
        openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-521 -out korvel.pvk
        openssl pkey -in korvel.pvk -pubout -outform DER -out korvel.pub
        openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out SOAPServer.key
    ) >/dev/null 2>&1
    "$server" config set LogVerbosityLevel 40 >/dev/null
fi
# The API is served over TLS with a self-signed certificate for this machine.
if [ ! -f "$folder/SOAPServer.crt" ]; then
    openssl req -new -x509 -key "$folder/SOAPServer.key" -out "$folder/SOAPServer.crt" \
        -days 825 -subj "/CN=$(hostname)" >/dev/null 2>&1
fi

# The cluster runs as the user postgres when this script runs as root.
as_owner() {
    if [ "$(id -u)" = 0 ]; then
        runuser -u postgres -- "$@"
    else
        "$@"
    fi
}

data="$folder/postgres"
stop_cluster() {
    if [ -f "$data/postmaster.pid" ]; then
        as_owner "$bin/pg_ctl" stop -D "$data" -m fast >/dev/null 2>&1 || true
    fi
    rm -rf "$data"
}
trap stop_cluster EXIT
trap 'exit 130' INT TERM

stop_cluster
mkdir -m 0700 "$data"
if [ "$(id -u)" = 0 ]; then
    chown postgres:postgres "$data"
fi
as_owner "$bin/initdb" -D "$data" -A trust -U korvel -E UTF8 --locale=C >/dev/null
as_owner "$bin/pg_ctl" start -w -D "$data" -l "$data/server.log" \
    -o "-c listen_addresses=127.0.0.1 -p $port -k $data" >/dev/null
"$bin/createdb" -h 127.0.0.1 -p "$port" -U korvel korvel

"$server" config set SQLConnectionString \
    "postgres:host=127.0.0.1 port=$port user=korvel dbname=korvel" >/dev/null
"$server" apply-schema
echo "KorvelServer runs in $folder (logs in $folder/Logs); Ctrl-C stops it."
# Not exec: the cluster is stopped once the server has ended.
"$server"

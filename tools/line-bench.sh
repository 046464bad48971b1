#!/usr/bin/env bash
# Runs bench/line_bench on a throwaway PostgreSQL cluster with the server's
# durable defaults (fsync on, synchronous commit), the schema made by
# `mptool-cli line init` and the stations' grants; the cluster is stopped at
# the end whatever happens. Build folder: the first argument (default
# build/release, built with -DCMAKE_BUILD_TYPE=Release).
set -euo pipefail
cd "$(dirname "$0")/.."
./tools/install-deps.sh

build=${1:-build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2 --target line_bench mptool-cli >/dev/null

dir=$(mktemp -d "${TMPDIR:-/tmp}/line-bench.XXXXXX")
# The server runs as "postgres" when this runs as root: it must reach the folder.
chmod 755 "$dir"
trap './tools/pgcluster.sh stop "$dir/pg" >/dev/null 2>&1 || true; rm -rf "$dir"' EXIT
PGCLUSTER_FSYNC=on ./tools/pgcluster.sh start "$dir/pg"
export PGSERVICEFILE="$dir/pg/pg_service.conf" PGPASSFILE="$dir/pg/pgpass"
"$build/cli/mptool-cli" line init --service line_admin >/dev/null
psql "service=line_admin" -q -v ON_ERROR_STOP=1 -f store/sql/grants.sql
"$build/bench/line_bench" line

#!/usr/bin/env bash
# A throwaway PostgreSQL cluster for the tests of the line database: one
# folder, a Unix socket in it and no TCP port, password logins (scram) only.
#
#   tools/pgcluster.sh start DIR   makes the cluster in DIR (removed first),
#                                  starts it, creates the database "line", the
#                                  schema's owner "line_admin" and the station
#                                  role "mptool_station" with the grants of
#                                  store/sql/grants.sql, and writes DIR/pg_service.conf
#                                  (services "line" and "line_admin") and
#                                  DIR/pgpass (mode 0600).
#   tools/pgcluster.sh stop DIR    stops it (fast shutdown) and removes DIR.
#   tools/pgcluster.sh pause DIR   stops the server and keeps the folder.
#   tools/pgcluster.sh resume DIR  starts it again.
#
# PGCLUSTER_FSYNC=on keeps the server's durable defaults (for benchmarks);
# otherwise fsync is off, as a test's data need not survive a power cut.
#
# Clients find it with PGSERVICEFILE=DIR/pg_service.conf PGPASSFILE=DIR/pgpass.
# PostgreSQL refuses to run as root: as root the server runs as "postgres".
set -euo pipefail

cmd=${1:?usage: pgcluster.sh start|stop|pause|resume DIR}
dir=${2:?usage: pgcluster.sh start|stop|pause|resume DIR}
root=$(cd "$(dirname "$0")/.." && pwd)

bin=""
for v in /usr/lib/postgresql/*/bin; do
  [ -x "$v/initdb" ] && bin=$v
done
if [ -z "$bin" ]; then
  echo "pgcluster.sh: no PostgreSQL server (Debian package postgresql; tools/install-deps.sh)" >&2
  exit 1
fi

as_server() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

pg_start() {
  local fsync=off
  [ "${PGCLUSTER_FSYNC:-off}" = on ] && fsync=on
  as_server "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 30 \
    -o "-k $dir -c listen_addresses='' -c max_connections=200 -c fsync=$fsync -c client_connection_check_interval=100" \
    start >/dev/null
}

pg_stop() {
  if [ -f "$dir/data/postmaster.pid" ]; then
    as_server "$bin/pg_ctl" -D "$dir/data" -m fast -w -t 30 stop >/dev/null || true
  fi
}

case "$cmd" in
start)
  pg_stop
  rm -rf "$dir"
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  admin_pw=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
  station_pw=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
  printf '%s\n' "$admin_pw" >"$dir/pwfile"
  if [ "$(id -u)" -eq 0 ]; then chown postgres "$dir" "$dir/pwfile"; fi
  as_server "$bin/initdb" -D "$dir/data" -U postgres --pwfile="$dir/pwfile" \
    --auth-local=scram-sha-256 --auth-host=reject -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log"
  rm -f "$dir/pwfile"
  pg_start
  cat >"$dir/pgpass" <<PASS
*:*:*:postgres:$admin_pw
*:*:*:line_admin:$admin_pw
*:*:*:mptool_station:$station_pw
PASS
  chmod 600 "$dir/pgpass"
  cat >"$dir/pg_service.conf" <<SERVICE
[line]
host=$dir
dbname=line
user=mptool_station

[line_admin]
host=$dir
dbname=line
user=line_admin

[superuser]
host=$dir
dbname=postgres
user=postgres
SERVICE
  export PGSERVICEFILE="$dir/pg_service.conf" PGPASSFILE="$dir/pgpass"
  psql "service=superuser" -q -v ON_ERROR_STOP=1 \
    -v admin_pw="$admin_pw" -v station_pw="$station_pw" <<'SQL'
CREATE ROLE line_admin LOGIN PASSWORD :'admin_pw';
CREATE ROLE mptool_station LOGIN PASSWORD :'station_pw';
CREATE DATABASE line OWNER line_admin;
SQL
  # The schema belongs to the line's owner; only the tool's own rights go to
  # the stations.
  psql "service=line_admin" -q -v ON_ERROR_STOP=1 -c 'REVOKE CREATE ON SCHEMA public FROM PUBLIC' >/dev/null
  ;;
stop)
  pg_stop
  rm -rf "$dir"
  ;;
pause)
  pg_stop
  ;;
resume)
  pg_start
  ;;
*)
  echo "pgcluster.sh: unknown command $cmd" >&2
  exit 2
  ;;
esac

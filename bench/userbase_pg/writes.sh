#!/usr/bin/env bash
# The write paths of the PostgreSQL user base under load: registrations and
# stored offline messages (each committed before its reply), with logins and
# messages between logged-in users beside them for comparison. Unlike the
# cluster benchmarks, PostgreSQL runs here as shipped (fsync on,
# synchronous_commit on): the point is what a durable commit costs.
#
#   bench/userbase_pg/writes.sh BIN_DIR WORK_DIR [LIB]
#
# LIB: KrvBasePg.so (default) or KrvBase32.so (the embedded base, for the
# same figures beside it). Everything runs on 127.0.0.1 (PostgreSQL on
# WRITES_PG_PORT, default 25540; the server on WRITES_PORT, default 25541)
# and is stopped by pid on exit, failure included; every load run has a
# --duration. WRITES_REGS (6000) and WRITES_OFFLINE (1005) size the two
# write phases. Also prints the commit latency of this PostgreSQL (pgbench:
# one INSERT per transaction on 1 and on 8 connections).
set -u
BIN=$(cd "$1" && pwd)
WORK=$2
LIB=${3:-KrvBasePg.so}
PG_PORT=${WRITES_PG_PORT:-25540}
PORT=${WRITES_PORT:-25541}
PG_BIN=/usr/lib/postgresql/15/bin
REGS=${WRITES_REGS:-6000}
OFFLINE=${WRITES_OFFLINE:-1005}
KEY=bench-admin-key
PG_PID=
SRV_PID=

say() { echo "[$(date +%T)] $*" >&2; }
listening() { grep -q ":$(printf '%04X' "$1") 00000000:0000 0A" /proc/net/tcp 2>/dev/null; }

stop_all() {
  if [ -n "$SRV_PID" ]; then
    kill "$SRV_PID" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$SRV_PID" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$SRV_PID" 2>/dev/null
    SRV_PID=
  fi
  if [ -n "$PG_PID" ]; then
    runuser -u postgres -- "$PG_BIN/pg_ctl" -D "$WORK/pg/data" -m fast -w -t 30 stop >/dev/null 2>&1 ||
      kill -QUIT "$PG_PID" 2>/dev/null
    PG_PID=
  fi
}
trap stop_all EXIT

psql_do() {
  runuser -u postgres -- "$PG_BIN/psql" -X -q -A -t -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$PG_PORT" \
    -U postgres -d "${2:-korvel}" -c "$1"
}

start_pg() {
  mkdir -p "$WORK/pg"
  chown postgres: "$WORK/pg"
  chmod 700 "$WORK/pg"
  runuser -u postgres -- "$PG_BIN/initdb" -D "$WORK/pg/data" -A trust -U postgres -E UTF8 \
    --locale=C >"$WORK/initdb.log" 2>&1 || { cat "$WORK/initdb.log" >&2; return 1; }
  # Default durability: fsync and synchronous_commit as shipped.
  runuser -u postgres -- "$PG_BIN/pg_ctl" -D "$WORK/pg/data" -l "$WORK/pg/log" -w -t 30 \
    -o "-c listen_addresses=127.0.0.1 -p $PG_PORT -k $WORK/pg -c shared_preload_libraries=pg_stat_statements" \
    start >/dev/null ||
    { cat "$WORK/pg/log" >&2; return 1; }
  PG_PID=$(head -1 "$WORK/pg/data/postmaster.pid")
  psql_do "CREATE DATABASE korvel" postgres && psql_do "CREATE EXTENSION pg_stat_statements"
  say "PostgreSQL: fsync=$(psql_do 'SHOW fsync') synchronous_commit=$(psql_do 'SHOW synchronous_commit')"
}

commit_latency() {
  psql_do "CREATE TABLE commit_probe (id bigserial PRIMARY KEY, v bytea)"
  echo "INSERT INTO commit_probe (v) VALUES ('\\x0102030405060708');" >"$WORK/probe.sql"
  chown postgres: "$WORK/probe.sql"
  local c
  for c in 1 8; do
    echo "commit latency, $c connection(s):"
    runuser -u postgres -- "$PG_BIN/pgbench" -n -h 127.0.0.1 -p "$PG_PORT" -U postgres -c "$c" -j "$c" \
      -T 5 -f "$WORK/probe.sql" korvel 2>/dev/null | grep -E "latency average|tps"
  done
  psql_do "DROP TABLE commit_probe"
}

start_server() {
  local dir="$WORK/srv"
  mkdir -p "$dir"
  cp -a "$BIN"/. "$dir"/
  rm -rf "$dir/TarvoDB" "$dir/TarvoLogs" "$dir/KorvelSrv.ini"
  cat >"$dir/KorvelSrv.ini" <<INI
[Server]
BindAddress=127.0.0.1
PortMain=$PORT
StartMain=1
StartMainSSL=0
StartAdmin=0
PortWeb=0
PortWebSSL=0
MaxClientsCount=50000
DisableAntiFlood=1
CurAdminKey=$KEY
UserBaseLib=$LIB
[PostgreSQL]
ConnInfo=host=127.0.0.1 port=$PG_PORT dbname=korvel user=postgres
INI
  (cd "$dir" && exec ./KorvelSrv32 >"$dir/server.out" 2>&1) &
  SRV_PID=$!
  for _ in $(seq 300); do listening "$PORT" && return 0; kill -0 "$SRV_PID" 2>/dev/null || break; sleep 0.1; done
  cat "$dir/server.out" >&2
  return 1
}

for p in "$PG_PORT" "$PORT"; do
  if listening "$p"; then say "port $p is taken"; exit 1; fi
done
rm -rf "$WORK"
mkdir -p "$WORK"
if [ "$LIB" = KrvBasePg.so ]; then
  start_pg || exit 1
  commit_latency
fi
start_server || exit 1
L="$BIN/korvel-load"
# The server's writing statements of each phase (each one a commit: the
# library runs no explicit transactions outside its migrations), counted by
# pg_stat_statements when each ends: a figure the machine's other load does
# not blur. (pg_stat_database's commit counts reach the view only seconds
# later.)
WRITES=0
ACCOUNT_WRITES=0
MSG_WRITES=0
count_calls() {
  psql_do "SELECT coalesce(sum(calls), 0) FROM pg_stat_statements WHERE $1"
}
commits() {
  [ -n "$PG_PID" ] || return 0
  local all acc msg
  all=$(count_calls "query ~ '^(INSERT|UPDATE|DELETE|WITH)' AND query !~ 'pg_stat'")
  acc=$(count_calls "query LIKE 'INSERT INTO krv_accounts%'")
  msg=$(count_calls "query ~ 'krv_offline_msgs' AND query ~ '^(INSERT|UPDATE|WITH)'")
  echo "  writing statements: $((all - WRITES)) ($((acc - ACCOUNT_WRITES)) adding accounts," \
    "$((msg - MSG_WRITES)) storing offline messages)"
  WRITES=$all
  ACCOUNT_WRITES=$acc
  MSG_WRITES=$msg
}
commits >/dev/null
# Waits (at most 180 s) until a second passes without a writing statement.
SETTLE_SECS=0
settle() {
  SETTLE_SECS=0
  [ -n "$PG_PID" ] || { sleep 2; return 0; }
  local q="query ~ '^(INSERT|UPDATE|DELETE|WITH)' AND query !~ 'pg_stat'" last now
  last=$(count_calls "$q")
  while [ "$SETTLE_SECS" -lt 180 ]; do
    sleep 1
    SETTLE_SECS=$((SETTLE_SECS + 1))
    now=$(count_calls "$q")
    # The login writer's batch (once a second) is no log-off.
    [ $((now - last)) -le 1 ] && return 0
    last=$now
  done
}
say "registrations: $REGS at once"
# shellcheck disable=SC2086  # WRITES_REG_ARGS: more load tool options, e.g.
# "--workers 2 --concurrency 1024" for more registrations in flight
"$L" register --admin-key "$KEY" --prefix reg --connections "$REGS" --port "$PORT" --duration 300 \
  ${WRITES_REG_ARGS:-}
commits
say "offline messages: 50 for each of $((OFFLINE - 5)) recipients"
"$L" offline --opt register=1 --admin-key "$KEY" --prefix off --connections "$OFFLINE" --port "$PORT" \
  --duration 300
commits
say "logins of the registered accounts"
"$L" login --prefix reg --connections "$REGS" --port "$PORT" --duration 120
commits
# The logins' log-offs write their accounts back: wait for the last of them.
settle
echo "  log-offs of $REGS accounts took ${SETTLE_SECS} s after the logins"
commits
say "messages between logged-in accounts"
"$L" messages --opt register=1 --admin-key "$KEY" --prefix msg --connections 200 --port "$PORT" \
  --opt rates=0 --opt seconds=5 --duration 120
if [ -n "$PG_PID" ]; then
  echo "stored: $(psql_do 'SELECT count(*) FROM krv_accounts') accounts," \
    "$(psql_do 'SELECT count(*) FROM krv_offline_msgs') offline rows"
fi

#!/bin/bash
# The PostgreSQL user base's working set at production size, on loopback:
# import time, start-up time to the first login, first logins of accounts
# not yet in memory, the p99 of a cached login, and the server's memory per
# account held, for the embedded library and both working sets.
#
#   bench/userbase/pg_working_set.sh [BIN_DIR] [ACCOUNTS] [LOGINS]
#
# BIN_DIR build/bin, ACCOUNTS 1000000 (written once by korvel-load
# presence-prepare into an embedded base and imported with korvel-pg),
# LOGINS 10000 (the accounts logged in per measurement; every one holds a
# descriptor in the server until the phase ends, so well below the
# open-file limit). MODES (environment) the servers measured, of "empty
# embedded all first-use" (the default, all of them; memory per account
# needs empty with embedded, and first-use with all). Every wait is
# bounded; the PostgreSQL and the servers started here are stopped by pid
# on exit, whatever happens.
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
BIN=$(cd "${1:-build/bin}" && pwd)
ACCOUNTS=${2:-1000000}
LOGINS=${3:-10000}
MODES=${MODES:-empty embedded all first-use}
# Ports of their own, so that the cluster benchmarks can run beside.
CL_PG_PORT=${CL_PG_PORT:-25480}
PORT=${PORT:-25180}
# shellcheck source=../cluster/lib.sh
source "$HERE/../cluster/lib.sh"

SRV_PID=
cleanup() {
  if [ -n "$SRV_PID" ]; then kill "$SRV_PID" 2>/dev/null; wait "$SRV_PID" 2>/dev/null; fi
  if [ -n "$CL_PG_PID" ]; then
    runuser -u postgres -- "$CL_PG_BIN/pg_ctl" -D "$CL_WORK/pg/data" -m fast -w -t 30 stop >/dev/null 2>&1 ||
      kill "$CL_PG_PID" 2>/dev/null
  fi
  [ -n "$CL_WORK" ] && rm -rf "$CL_WORK"
}
trap cleanup EXIT

rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }'; }

# start_server MODE: MODE embedded, empty (embedded, no accounts), all or
# first-use. Sets SRV_PID and SRV_DIR.
start_server() {
  local mode=$1
  SRV_DIR="$CL_WORK/srv-$mode"
  rm -rf "$SRV_DIR"
  mkdir -p "$SRV_DIR"
  cp -a "$BIN"/. "$SRV_DIR"/
  rm -rf "$SRV_DIR/TarvoDB" "$SRV_DIR/TarvoLogs" "$SRV_DIR/KorvelSrv.ini"
  [ "$mode" = embedded ] && cp -a "$CL_CACHE/$ACCOUNTS/TarvoDB" "$SRV_DIR/TarvoDB"
  {
    echo "[Server]"
    echo "BindAddress=127.0.0.1"
    echo "PortMain=$PORT"
    echo "StartMain=1"
    echo "StartMainSSL=0"
    echo "StartAdmin=0"
    echo "PortWeb=0"
    echo "PortWebSSL=0"
    echo "MaxClientsCount=200000"
    echo "DisableAntiFlood=1"
    echo "CurAdminKey=$CL_ADMIN_KEY"
    if [ "$mode" = all ] || [ "$mode" = first-use ]; then
      echo "UserBaseLib=KrvBasePg.so"
      echo "[PostgreSQL]"
      echo "ConnInfo=$(cl_conninfo)"
      echo "WorkingSet=$mode"
    fi
  } >"$SRV_DIR/KorvelSrv.ini"
  (cd "$SRV_DIR" && exec ./KorvelSrv32 >"$SRV_DIR/server.out" 2>&1) &
  SRV_PID=$!
}

stop_server() {
  kill "$SRV_PID" 2>/dev/null
  wait "$SRV_PID" 2>/dev/null
  SRV_PID=
}

# login N FIRST [CONCURRENCY]: korvel-load's login of N accounts from FIRST;
# prints its report.
login() {
  "$BIN/korvel-load" login --port "$PORT" --connections "$1" --first "$2" \
    --concurrency "${3:-256}" --duration 300 2>&1
}

# Seconds from the start of the server to the first login that succeeds
# (bounded: ten minutes). An empty base gets its one account once it listens.
time_to_first_login() {
  local t0=$1 mode=$2 i
  for i in $(seq 1 3000); do
    if [ "$mode" = empty ] && cl_listening "$PORT"; then
      "$BIN/korvel-load" register --port "$PORT" --connections 1 --admin-key "$CL_ADMIN_KEY" \
        --duration 20 >/dev/null 2>&1
    fi
    if cl_listening "$PORT" && login 1 0 | grep -q "^login: 1 ok"; then
      since "$t0"
      return 0
    fi
    kill -0 "$SRV_PID" 2>/dev/null || { cat "$SRV_DIR/server.out" >&2; return 1; }
    sleep 0.2
  done
  return 1
}

cl_prepare_accounts "$BIN" "$ACCOUNTS" || exit 1
CL_WORK=$(mktemp -d /tmp/korvel-workset.XXXXXX)
chmod 755 "$CL_WORK"
ulimit -n "$(ulimit -Hn)"
cl_start_pg || exit 1
t0=$(now)
"$BIN/korvel-pg" --conninfo "$(cl_conninfo)" import "$CL_CACHE/$ACCOUNTS/TarvoDB" >&2 || exit 1
echo "import of $ACCOUNTS accounts: $(since "$t0") s"

declare -A START RSS0 RSS1 RSS2
for mode in $MODES; do
  cl_say "server: $mode"
  t0=$(now)
  start_server "$mode"
  START[$mode]=$(time_to_first_login "$t0" "$mode") || { echo "$mode: no login" >&2; exit 1; }
  RSS0[$mode]=$(rss_kib "$SRV_PID")
  if [ "$mode" != empty ]; then
    echo "== $mode: start-up to the first login ${START[$mode]} s, VmRSS ${RSS0[$mode]} KiB"
    # Accounts 1.. were not asked for yet: in first use these are first
    # logins, read from the database.
    login "$LOGINS" 1 | sed "s/^/$mode first logins: /"
    RSS1[$mode]=$(rss_kib "$SRV_PID")
    # As many again: the sessions' memory is there from the first batch
    # and reused, so what grows now is the accounts held.
    login "$LOGINS" $((LOGINS + 1)) | sed "s/^/$mode more first logins: /"
    RSS2[$mode]=$(rss_kib "$SRV_PID")
    # The same accounts again, now in memory everywhere; a modest
    # concurrency so that the times are of a login, not of a queue.
    login "$LOGINS" 1 16 | sed "s/^/$mode cached logins: /"
    echo "$mode: VmRSS after $LOGINS logins ${RSS1[$mode]} KiB, after $((2 * LOGINS)) ${RSS2[$mode]} KiB"
  fi
  stop_server
done

# Memory per account held: the whole base against the same server with no
# account in memory (an empty embedded base; the first-use server at start).
# In first use, the growth over the second LOGINS first logins less what
# the same logins leave behind in a server that held the accounts already.
per() { awk -v kib="$1" -v n="$2" 'BEGIN { printf "%.0f", kib * 1024 / n }'; }
echo "memory per account held (bytes):"
[ -n "${RSS0[empty]:-}" ] && [ -n "${RSS0[embedded]:-}" ] &&
  echo "  embedded:  $(per $((RSS0[embedded] - RSS0[empty])) "$ACCOUNTS")"
[ -n "${RSS0[all]:-}" ] && [ -n "${RSS0[first-use]:-}" ] || exit 0
echo "  all:       $(per $((RSS0[all] - RSS0[first-use])) "$ACCOUNTS")"
echo "  first-use: $(per $((RSS2[first-use] - RSS1[first-use] - (RSS2[all] - RSS1[all]))) "$LOGINS")" \
  "(growth $(per $((RSS2[first-use] - RSS1[first-use])) "$LOGINS") less" \
  "$(per $((RSS2[all] - RSS1[all])) "$LOGINS") in the server holding every account)"

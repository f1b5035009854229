# Several KorvelSrv32 nodes as one service on loopback, for the cluster
# benchmarks: a private PostgreSQL, a private nats-server and N nodes, each
# a copy of a bin directory. Sourced by the scripts beside it (bash).
#
#   cl_start BIN_DIR NODES ACCOUNTS   start everything (accounts load000000..)
#   cl_stop                           stop what cl_start started, by pid
#   cl_kill_node I                    kill -9 node I (its pid only)
#   cl_cpu_ticks PID...               CPU ticks (user + system) of processes
#   cl_pg_cpu_ticks                   CPU ticks of the postmaster and its children
#   cl_statements                     statements PostgreSQL ran since the last reset
#   cl_nats_msgs                      messages the broker took in and sent out so far
#
# CL_WORKING_SET (environment): the nodes' [PostgreSQL] WorkingSet (default:
# the server's own default).
#
# After cl_start: CL_PORTS (client ports, comma-separated), CL_PIDS (node
# pids, comma-separated), CL_NODE_PID[i], CL_NODE_PORT[i], CL_NATS_PID,
# CL_PG_PID, CL_WORK (everything lives under it and goes with cl_stop).
#
# Ports (all on 127.0.0.1, inside 25000-25999): PostgreSQL CL_PG_PORT
# (25400), nats-server CL_NATS_PORT (25422) and its monitoring port
# CL_NATS_MON (25423, for its message counts), node i plain 25100+i, TLS
# 25200+i (not started), admin 25300+i (not started).

CL_PG_PORT=${CL_PG_PORT:-25400}
CL_NATS_PORT=${CL_NATS_PORT:-25422}
CL_NATS_MON=${CL_NATS_MON:-25423}
CL_PG_BIN=/usr/lib/postgresql/15/bin
CL_ADMIN_KEY=bench-admin-key
# The embedded base written once per account count and reused: writing
# 100,000 accounts with their password hashes takes a while.
CL_CACHE=${CL_CACHE:-/tmp/korvel-cluster-accounts}

CL_WORK=
CL_PG_PID=
CL_NATS_PID=
CL_PORTS=
CL_PIDS=
declare -a CL_NODE_PID=() CL_NODE_PORT=() CL_NODE_DIR=()

cl_say() { echo "[$(date +%T)] $*" >&2; }

# True when something listens on 127.0.0.1:PORT (from /proc, no tool needed).
cl_listening() {
  local hex
  hex=$(printf '%04X' "$1")
  grep -q ":$hex 00000000:0000 0A" /proc/net/tcp 2>/dev/null
}

# Waits (bounded, in tenths of a second) for a port to listen while pid lives.
cl_wait_port() {
  local port=$1 pid=$2 tenths=$3 i=0
  while [ "$i" -lt "$tenths" ]; do
    cl_listening "$port" && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
    i=$((i + 1))
  done
  return 1
}

cl_psql() {
  runuser -u postgres -- "$CL_PG_BIN/psql" -X -q -A -t -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$CL_PG_PORT" \
    -U postgres -d "${2:-korvel}" -c "$1"
}

cl_conninfo() { echo "host=127.0.0.1 port=$CL_PG_PORT dbname=korvel user=postgres"; }

# The embedded base with the accounts, made once: korvel-load writes it with
# the embedded user base library (2-4 contacts per account, as a login of a
# real user loads a list and registers its watches).
cl_prepare_accounts() {
  local bin=$1 accounts=$2 dir="$CL_CACHE/$2"
  if [ -f "$dir/done" ]; then return 0; fi
  rm -rf "$dir"
  mkdir -p "$dir"
  cl_say "writing $accounts accounts into $dir (once)"
  "$bin/korvel-load" presence-prepare --connections "$accounts" --opt "dir=$dir" \
    --opt "base=$bin/KrvBase32.so" --opt min=2 --opt max=4 --opt watchers=0 --duration 3000 >&2 || return 1
  touch "$dir/done"
}

cl_start_pg() {
  mkdir -p "$CL_WORK/pg"
  chown postgres: "$CL_WORK/pg"
  chmod 700 "$CL_WORK/pg"
  runuser -u postgres -- "$CL_PG_BIN/initdb" -D "$CL_WORK/pg/data" -A trust -U postgres -E UTF8 \
    --locale=C --no-sync >"$CL_WORK/initdb.log" 2>&1 || { cat "$CL_WORK/initdb.log" >&2; return 1; }
  # Loopback only; a throw-away cluster needs no fsync (as in the tests);
  # pg_stat_statements counts the statements of each phase.
  local opts="-c listen_addresses=127.0.0.1 -p $CL_PG_PORT -k $CL_WORK/pg -c fsync=off"
  opts="$opts -c shared_preload_libraries=pg_stat_statements -c max_connections=100"
  runuser -u postgres -- "$CL_PG_BIN/pg_ctl" -D "$CL_WORK/pg/data" -l "$CL_WORK/pg/log" -w -t 30 \
    -o "$opts" start >/dev/null || { cat "$CL_WORK/pg/log" >&2; return 1; }
  CL_PG_PID=$(head -1 "$CL_WORK/pg/data/postmaster.pid")
  cl_psql "CREATE DATABASE korvel" postgres && cl_psql "CREATE EXTENSION pg_stat_statements"
}

cl_start_nats() {
  /usr/sbin/nats-server -a 127.0.0.1 -p "$CL_NATS_PORT" -m "$CL_NATS_MON" >"$CL_WORK/nats.log" 2>&1 &
  CL_NATS_PID=$!
  cl_wait_port "$CL_NATS_PORT" "$CL_NATS_PID" 100 || { cat "$CL_WORK/nats.log" >&2; return 1; }
}

cl_start_node() {
  local bin=$1 i=$2 dir="$CL_WORK/node$2"
  mkdir -p "$dir"
  cp -a "$bin"/. "$dir"/
  rm -rf "$dir/TarvoDB" "$dir/TarvoLogs" "$dir/KorvelSrv.ini"
  cat >"$dir/KorvelSrv.ini" <<INI
[Server]
BindAddress=127.0.0.1
PortMain=$((25100 + i))
PortMainSSL=$((25200 + i))
PortAdmin=$((25300 + i))
StartMain=1
StartMainSSL=0
StartAdmin=0
PortWeb=0
PortWebSSL=0
MaxClientsCount=200000
DisableAntiFlood=1
CurAdminKey=$CL_ADMIN_KEY
UserBaseLib=KrvBasePg.so
[PostgreSQL]
ConnInfo=$(cl_conninfo)
${CL_WORKING_SET:+WorkingSet=$CL_WORKING_SET}
[Cluster]
NodeId=$i
NatsUrl=nats://127.0.0.1:$CL_NATS_PORT
INI
  (cd "$dir" && exec ./KorvelSrv32 >"$dir/server.out" 2>&1) &
  CL_NODE_PID[$i]=$!
  CL_NODE_PORT[$i]=$((25100 + i))
  CL_NODE_DIR[$i]=$dir
}

# cl_start BIN_DIR NODES ACCOUNTS
cl_start() {
  local bin nodes=$2 accounts=$3 i
  bin=$(cd "$1" && pwd)
  for p in "$CL_PG_PORT" "$CL_NATS_PORT" $(seq 25101 $((25100 + nodes))); do
    if cl_listening "$p"; then cl_say "port $p is taken"; return 1; fi
  done
  cl_prepare_accounts "$bin" "$accounts" || return 1
  # Every session is a descriptor in a node: the soft limit up to the hard
  # one (20000 in this sandbox, which no process here can raise, so one
  # node holds fewer than 20000 sessions).
  ulimit -n "$(ulimit -Hn)"
  CL_WORK=$(mktemp -d /tmp/korvel-cluster.XXXXXX)
  chmod 755 "$CL_WORK"
  cl_start_pg || return 1
  cl_say "PostgreSQL $CL_PG_PID on 127.0.0.1:$CL_PG_PORT; importing $accounts accounts"
  local t0=$SECONDS
  "$bin/korvel-pg" --conninfo "$(cl_conninfo)" import "$CL_CACHE/$accounts/TarvoDB" >&2 || return 1
  cl_say "imported in $((SECONDS - t0)) s"
  cl_start_nats || return 1
  cl_say "nats-server $CL_NATS_PID on 127.0.0.1:$CL_NATS_PORT"
  for i in $(seq 1 "$nodes"); do cl_start_node "$bin" "$i"; done
  CL_PORTS=
  CL_PIDS=
  for i in $(seq 1 "$nodes"); do
    if ! cl_wait_port "${CL_NODE_PORT[$i]}" "${CL_NODE_PID[$i]}" 600; then
      cl_say "node $i did not listen:"
      cat "${CL_NODE_DIR[$i]}/server.out" >&2
      return 1
    fi
    CL_PORTS=${CL_PORTS:+$CL_PORTS,}${CL_NODE_PORT[$i]}
    CL_PIDS=${CL_PIDS:+$CL_PIDS,}${CL_NODE_PID[$i]}
  done
  # Every node holds a live lease; a node sees the others at its next
  # tick after their leases appear, so one more second for that.
  for i in $(seq 1 100); do
    [ "$(cl_psql "SELECT count(*) FROM krv_nodes WHERE heartbeat > now() - interval '5 s'")" = "$nodes" ] && break
    sleep 0.1
  done
  sleep 2
  cl_say "nodes (pids $CL_PIDS) on ports $CL_PORTS"
}

cl_cpu_ticks() {
  local total=0 pid f rest
  for pid in "$@"; do
    f=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
    rest=${f##*) }
    # utime and stime: fields 14 and 15, the 12th and 13th after the name.
    set -- $rest
    total=$((total + ${12} + ${13}))
  done
  echo "$total"
}

cl_pg_cpu_ticks() {
  # shellcheck disable=SC2046
  cl_cpu_ticks "$CL_PG_PID" $(ps -o pid= --ppid "$CL_PG_PID")
}

cl_reset_statements() { cl_psql "SELECT pg_stat_statements_reset()" >/dev/null; }

# Calls since the last reset, as "total lease" (lease: the statements on
# krv_nodes, the heartbeats and membership reads), without pg_stat_statements' own.
cl_statements() {
  cl_psql "SELECT coalesce(sum(calls),0) || ' ' || coalesce(sum(calls) FILTER (WHERE query ILIKE '%krv_nodes%'),0)
           FROM pg_stat_statements WHERE query NOT ILIKE '%pg_stat_statements%'"
}

# The statements by text, most frequent first (for the write-up).
cl_statement_table() {
  cl_psql "SELECT calls || E'\t' || left(regexp_replace(query, '\s+', ' ', 'g'), 110)
           FROM pg_stat_statements WHERE query NOT ILIKE '%pg_stat_statements%' ORDER BY calls DESC LIMIT ${1:-12}"
}

# "IN OUT": what the broker took from publishers and handed to subscribers.
cl_nats_msgs() {
  curl -s --max-time 5 "http://127.0.0.1:$CL_NATS_MON/varz" |
    python3 -c 'import json,sys; v=json.load(sys.stdin); print(v["in_msgs"], v["out_msgs"], v["in_bytes"])'
}

cl_kill_node() {
  local pid=${CL_NODE_PID[$1]}
  [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  CL_NODE_PID[$1]=
}

# Stops a process we started: TERM, a bounded wait, then KILL.
cl_stop_pid() {
  local pid=$1 i
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || return 0
  for i in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null
}

cl_stop() {
  local i
  for i in "${!CL_NODE_PID[@]}"; do cl_stop_pid "${CL_NODE_PID[$i]}"; done
  CL_NODE_PID=()
  # What each node's router counted (written when it stops; a node killed
  # with -9 writes nothing).
  for i in "${!CL_NODE_DIR[@]}"; do
    echo "node $i: $(grep -h 'router:' "${CL_NODE_DIR[$i]}/server.out" 2>/dev/null | tail -1)" >&2
  done
  CL_NODE_DIR=()
  cl_stop_pid "$CL_NATS_PID"
  CL_NATS_PID=
  if [ -n "$CL_PG_PID" ]; then
    runuser -u postgres -- "$CL_PG_BIN/pg_ctl" -D "$CL_WORK/pg/data" -m fast -w -t 30 stop >/dev/null 2>&1 ||
      kill -QUIT "$CL_PG_PID" 2>/dev/null
    CL_PG_PID=
  fi
  if [ -n "$CL_WORK" ] && [ -z "${CL_KEEP:-}" ]; then rm -rf "$CL_WORK"; fi
}

#!/bin/bash
# Measures NODES KorvelSrv32 nodes as one service on loopback (a private
# PostgreSQL and nats-server beside them, started and stopped here): logins
# through redirects, routed messages at full speed and at low load, offline
# messages, registrations; and for each phase what it cost the nodes, the
# broker and the database.
#
#   bench/cluster/measure.sh BIN_DIR [NODES] [ACCOUNTS] [OUT_DIR]
#
# NODES 3, ACCOUNTS 100000 (written once into an embedded base and imported
# into PostgreSQL with korvel-pg), OUT_DIR /tmp/korvel-cluster-results.
# Prints the load tool's output of each phase and a line of costs per phase;
# OUT_DIR/costs-NODES.txt keeps the costs as KEY=VALUE lines for model.py.
# Every load run is bounded by --duration; everything started here is
# stopped by pid on exit, whatever happens.
set -u
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.sh
. "$here/lib.sh"
bin=$(cd "${1:?usage: measure.sh BIN_DIR [NODES] [ACCOUNTS] [OUT_DIR]}" && pwd)
nodes=${2:-3}
accounts=${3:-100000}
out=${4:-/tmp/korvel-cluster-results}
logins=${LOGINS:-30000}        # accounts per login phase
msg_users=${MSG_USERS:-600}    # users of the messages phases
msg_seconds=${MSG_SECONDS:-10}
low_rate=${LOW_RATE:-2000}
mkdir -p "$out"
costs="$out/costs-$nodes.txt"
: >"$costs"
trap cl_stop EXIT
trap 'exit 1' INT TERM

cl_start "$bin" "$nodes" "$accounts" || exit 1
L="$bin/korvel-load"
tick=$(getconf CLK_TCK)

# The nodes write a session's state behind its log-off (the account and its
# list): a phase is counted until its writes are over (the statement count
# still for a second; bounded), and the next starts after them.
settle() {
  local a b i
  a=$(cl_statements)
  for i in $(seq 1 60); do
    sleep 1
    b=$(cl_statements)
    # Leases are renewed every second whatever happens: not counted.
    [ $((${a%% *} - ${a##* })) = $((${b%% *} - ${b##* })) ] && return 0
    a=$b
  done
}

# phase NAME -- command...: runs the command and prints what the
# phase cost; the load tool's output goes to OUT_DIR/NAME-NODES.log too.
phase() {
  local name=$1
  shift
  local n0 b0 p0 m0 t0 n1 b1 p1 s1 m1 t1
  settle
  cl_reset_statements
  n0=$(cl_cpu_ticks ${CL_PIDS//,/ }); b0=$(cl_cpu_ticks "$CL_NATS_PID"); p0=$(cl_pg_cpu_ticks)
  m0=$(cl_nats_msgs); t0=$(date +%s.%N)
  "$@" 2>&1 | tee "$out/$name-$nodes.log"
  t1=$(date +%s.%N)
  settle  # the phase's own writes behind are its cost too
  n1=$(cl_cpu_ticks ${CL_PIDS//,/ }); b1=$(cl_cpu_ticks "$CL_NATS_PID"); p1=$(cl_pg_cpu_ticks)
  m1=$(cl_nats_msgs); s1=$(cl_statements)
  cl_statement_table 8 >"$out/$name-$nodes.sql"
  python3 - "$name" "$tick" "$t0" "$t1" "$n0" "$n1" "$b0" "$b1" "$p0" "$p1" "$m0" "$m1" "$s1" >>"$costs" <<'PY'
import sys
name, tick = sys.argv[1], float(sys.argv[2])
t0, t1 = float(sys.argv[3]), float(sys.argv[4])
n0, n1, b0, b1, p0, p1 = (int(x) for x in sys.argv[5:11])
m0, m1, s1 = sys.argv[11].split(), sys.argv[12].split(), sys.argv[13].split()
vals = {
    "wall_s": t1 - t0,
    "nodes_cpu_s": (n1 - n0) / tick,
    "nats_cpu_s": (b1 - b0) / tick,
    "pg_cpu_s": (p1 - p0) / tick,
    "nats_in_msgs": int(m1[0]) - int(m0[0]),
    "nats_out_msgs": int(m1[1]) - int(m0[1]),
    "nats_in_bytes": int(m1[2]) - int(m0[2]),
    "pg_statements": int(s1[0]),
    "pg_lease_statements": int(s1[1]),
}
for k, v in vals.items():
    print(f"{name}.{k}={v:.3f}" if isinstance(v, float) else f"{name}.{k}={v}")
PY
  grep "^$name\." "$costs" | tr '\n' ' ' | sed 's/^/costs: /' >&2
  echo >&2
}

# Resets before each phase; the load average says how quiet the machine was.
echo "== $nodes nodes, $accounts accounts; $(uptime)"
echo "nodes=$nodes" >>"$costs"
echo "accounts=$accounts" >>"$costs"
# What a node holds before any login (the user base loads every account).
rss=0
for i in $(seq 1 "$nodes"); do
  rss=$((rss + $(awk '/^VmRSS:/ {print $2}' "/proc/${CL_NODE_PID[$i]}/status")))
done
echo "start.nodes_rss_kib=$rss" >>"$costs"
echo "nodes' memory before any login: $rss KiB in all"

# Logins: first from PostgreSQL, through every node in turn (two thirds
# redirected); then through node 1 only; then the first set again, cached.
phase login_first "$L" login --ports "$CL_PORTS" --connections "$logins" --first 0 --workers 2 \
  --hold 5 --server-pid "$CL_PIDS" --duration 120
echo "login_first.count=$logins" >>"$costs"
phase login_node1 "$L" login --port "${CL_NODE_PORT[1]}" --connections "$logins" --first "$logins" --workers 2 \
  --duration 120
echo "login_node1.count=$logins" >>"$costs"
phase login_cached "$L" login --ports "$CL_PORTS" --connections "$logins" --first 0 --workers 2 --duration 120
echo "login_cached.count=$logins" >>"$costs"
# Idle sessions: what holding them costs (leases, the writes behind); the
# memory of a session is the first phase's (fresh nodes).
phase idle "$L" login --ports "$CL_PORTS" --connections "$logins" --first 0 --workers 2 --hold 20 \
  --duration 120
echo "idle.count=$logins" >>"$costs"

# Routed messages between random contacts of one worker: with the homes
# spread by hash, two thirds of the recipients are on another node.
mfirst=$((2 * logins))
phase msg_max "$L" messages --ports "$CL_PORTS" --connections "$msg_users" --first "$mfirst" --workers 2 \
  --opt rates=0 --opt "seconds=$msg_seconds" --opt "server-pid=$CL_PIDS" --duration 120
phase msg_low "$L" messages --ports "$CL_PORTS" --connections "$msg_users" --first "$mfirst" --workers 2 \
  --opt "rates=$low_rate" --opt "seconds=$msg_seconds" --opt "server-pid=$CL_PIDS" --duration 120
# Offline messages: 5 senders per worker store 50 for each recipient.
ofirst=$((mfirst + msg_users))
phase offline "$L" offline --ports "$CL_PORTS" --connections 1010 --first "$ofirst" --workers 2 \
  --opt senders=5 --opt order=sender --opt "server-pid=$CL_PIDS" --duration 200
# Registrations (new accounts, not in the prepared base).
phase register "$L" register --ports "$CL_PORTS" --prefix "reg" --connections 3000 --workers 2 \
  --admin-key "$CL_ADMIN_KEY" --duration 120
echo "register.count=3000" >>"$costs"
echo "== done; $(uptime)"

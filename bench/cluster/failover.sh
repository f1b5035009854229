#!/bin/bash
# kill -9 of one node of three under load, on loopback (a private PostgreSQL
# and nats-server beside the nodes, started and stopped here):
#
#   bench/cluster/failover.sh BIN_DIR [ACCOUNTS] [OUT_DIR]
#
# While USERS clients exchange RATE routed messages a second and HELD more
# clients hold logged-in connections (all of them through every node in
# turn, so on their homes), node 3 is killed with SIGKILL at KILL_AT
# seconds. At once STORM accounts that were not logged in connect through
# nodes 1 and 2 and retry with backoff until logged in: those homed on
# node 3 are sent there until its lease expires (5 s) and the others take
# its accounts, so the storm's "logged in after" is the time its users wait.
# Printed: the storm, the held connections lost (those of node 3), the
# messages run (sent, received; what went to node 3's users after the kill
# cannot arrive live), the messages stored offline meanwhile, and what the
# routers of nodes 1 and 2 counted (written when they stop). The messages
# the run counts as lost minus those stored are the ones lost in flight.
set -u
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.sh
. "$here/lib.sh"
bin=$(cd "${1:?usage: failover.sh BIN_DIR [ACCOUNTS] [OUT_DIR]}" && pwd)
accounts=${2:-100000}
out=${3:-/tmp/korvel-cluster-results}
users=${USERS:-300}
# Below the 50 offline messages a recipient may have for the 20 s after the
# kill (600/s to a third of 300 users: about 40 each).
rate=${RATE:-600}
held=${HELD:-15000}
storm=${STORM:-3000}
kill_at=${KILL_AT:-10}
mkdir -p "$out"
bg_pids=()
cleanup() {
  local p
  # The load tools started here, by pid (each stops its own workers).
  for p in "${bg_pids[@]}"; do cl_stop_pid "$p"; done
  cl_stop
}
trap cleanup EXIT
trap 'exit 1' INT TERM

cl_start "$bin" 3 "$accounts" || exit 1
L="$bin/korvel-load"
echo "== failover, 3 nodes, $accounts accounts; $(uptime)"
offline0=$(cl_psql "SELECT count(*) FROM krv_offline_msgs")

"$L" login --ports "$CL_PORTS" --connections "$held" --first 0 --workers 2 --hold $((kill_at + 30)) \
  --duration $((kill_at + 90)) >"$out/failover-held.log" 2>&1 &
bg_pids+=($!)
sleep 3  # the held logins are in before the messages start
"$L" messages --ports "$CL_PORTS" --connections "$users" --first 50000 --workers 1 \
  --opt "rates=$rate" --opt seconds=$((kill_at + 20)) --opt drain=15 --duration $((kill_at + 90)) \
  >"$out/failover-messages.log" 2>&1 &
bg_pids+=($!)
# The messages run logs its users in and sets them up first (a few seconds).
sleep "$kill_at"
cl_reset_statements  # from here on, every statement that stores an offline message is counted
cl_say "kill -9 node 3 (pid ${CL_NODE_PID[3]})"
kill_time=$(date +%s.%N)
cl_kill_node 3
"$L" storm --ports "${CL_NODE_PORT[1]},${CL_NODE_PORT[2]}" --connections "$storm" --first 70000 --workers 1 \
  --duration 60 2>&1 | tee "$out/failover-storm.log"
storm_end=$(date +%s.%N)
echo "storm over $(python3 -c "print(round($storm_end - $kill_time, 2))") s after the kill"
for p in "${bg_pids[@]}"; do wait "$p"; done
bg_pids=()
echo "-- held connections"
cat "$out/failover-held.log"
echo "-- messages"
cat "$out/failover-messages.log"
offline1=$(cl_psql "SELECT count(*) FROM krv_offline_msgs")
# Each stored message is one statement on its recipient's row (the first
# inserts it, the others rewrite it); nothing fetched them meanwhile.
stored=$(cl_psql "SELECT coalesce(sum(calls), 0) FROM pg_stat_statements
                  WHERE query ILIKE '%krv_offline_msgs%' AND (query ILIKE 'INSERT%' OR query ILIKE 'UPDATE%')")
# A recipient's row counts its messages: field 0xF002 (4 bytes, big-endian).
messages=$(cl_psql "SELECT encode(rec, 'hex') FROM krv_offline_msgs" |
  python3 -c 'import re,sys; print(sum(int(m, 16) for m in re.findall(r"0000f00200000004([0-9a-f]{8})", sys.stdin.read())))')
echo "offline messages stored after the kill: $messages in $offline1 recipients' rows ($offline0 rows before), $stored statements"
cl_psql "SELECT node_id, epoch, heartbeat > now() - interval '5 s' AS live, online FROM krv_nodes ORDER BY node_id"
echo "== done; $(uptime)"

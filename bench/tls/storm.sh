#!/bin/sh
# A reconnect storm while connected clients exchange messages: a fresh
# server (server.sh) in WORK_DIR, the accounts registered, 200 clients on
# the plain port sending RATE messages/s, and after 5 s every one of
# CONNECTIONS clients connecting and logging in at once on the plain or the
# TLS port; they stay logged in until the messages run is over (everybody
# leaving at once is another event). Prints the storm's figures and the
# delays of the messages sent meanwhile, then stops the server it started.
# Loopback only; every step ends by its own time limit.
#
#   bench/tls/storm.sh BIN_DIR WORK_DIR plain|tls [CONNECTIONS] [RATE] [SECONDS]
#
# WORK_DIR is emptied first. Extra options for the storm run go in
# STORM_ARGS (e.g. "--workers 2"); STORM_NICE=N runs the storm's clients at
# that niceness, so that on a small machine they take less of the CPU the
# server and the timed clients need (real clients come from elsewhere).
# MESSAGES_ARGS adds options to the messages run (e.g. "--opt slow=20" lists
# every late message with its time in WORK_DIR/messages.out; the storm's
# start is in WORK_DIR/storm-start).
set -eu
bin=${1:?usage: storm.sh BIN_DIR WORK_DIR plain|tls [CONNECTIONS] [RATE] [SECONDS]}
work=${2:?usage: storm.sh BIN_DIR WORK_DIR plain|tls [CONNECTIONS] [RATE] [SECONDS]}
kind=${3:?usage: storm.sh BIN_DIR WORK_DIR plain|tls [CONNECTIONS] [RATE] [SECONDS]}
connections=${4:-15000}
rate=${5:-2000}
seconds=${6:-40}
here=$(cd "$(dirname "$0")" && pwd)
load="$bin/korvel-load"
case "$kind" in
  plain) port=17023; tls="" ;;
  tls) port=17033; tls="--tls" ;;
  *) echo "storm.sh: the storm goes to plain or tls" >&2; exit 2 ;;
esac
rm -rf "$work"
pid=$("$here/server.sh" "$bin" "$work" ecdsa 17023 17033)
# Stop the server on any exit, and wait (bounded) until it has written its
# data and let go of its ports, so that the next run can start at once.
stop() {
  kill "$pid" 2>/dev/null || return 0
  i=0
  while kill -0 "$pid" 2>/dev/null && [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
}
trap stop EXIT
key="--admin-key bench-admin-key"
"$load" register $key --connections "$connections" --port 17023 --duration 120 >/dev/null
"$load" register $key --prefix msg --connections 200 --port 17023 --duration 60 >/dev/null
echo "server $pid; $(uptime)"
# shellcheck disable=SC2086
"$load" messages --prefix msg --connections 200 --port 17023 --opt rates="$rate" --opt seconds="$seconds" \
  ${MESSAGES_ARGS:-} --duration $((seconds + 60)) >"$work/messages.out" 2>&1 &
messages=$!
sleep 5
date +%s.%N > "$work/storm-start"
# shellcheck disable=SC2086
nice -n "${STORM_NICE:-0}" "$load" storm $tls ${STORM_ARGS:-} --connections "$connections" --port "$port" \
  --hold "$seconds" --duration $((seconds + 150)) \
  | grep -E "^(storm|held|result)" || true
wait "$messages" || true
grep -E "^(rate|  delay)" "$work/messages.out" || cat "$work/messages.out"

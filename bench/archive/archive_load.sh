#!/bin/sh
# What the message archive plugin costs and how fast it archives: runs the
# load tool's message scenario against a server on loopback twice, without
# and with KrvArchive installed, and prints the load tool's figures, the
# server's and the plugin host's CPU, and the rows archived per second.
#
#   bench/archive/archive_load.sh [BIN_DIR] [USERS] [RATE] [SECONDS]
#   (defaults: build/bin 200 2000 30)
#
# Everything runs in a temporary copy of BIN_DIR; only the processes this
# script started are stopped, by their pid.
set -eu

BIN=$(cd "${1:-build/bin}" && pwd)
USERS=${2:-200}
RATE=${3:-2000}
SECONDS_RUN=${4:-30}
DIR=$(mktemp -d /tmp/korvel-archive-bench.XXXXXX)
SERVER_PID=""

cleanup() {
  if [ -n "$SERVER_PID" ]; then kill -TERM "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true; fi
  rm -rf "$DIR"
}
trap cleanup EXIT INT TERM

cp -r "$BIN/." "$DIR/"
rm -rf "$DIR/TarvoDB" "$DIR/TarvoLogs" "$DIR/TarvoExt" "$DIR/KorvelSrv.ini"
PORTS=$(python3 -c 'import socket
s=[socket.socket() for _ in range(3)]
[x.bind(("127.0.0.1",0)) for x in s]
print(" ".join(str(x.getsockname()[1]) for x in s))')
set -- $PORTS
cat > "$DIR/KorvelSrv.ini" <<INI
[Server]
PortMain=$1
PortMainSSL=$2
PortAdmin=$3
PortWeb=0
PortWebSSL=0
StartAdmin=0
StartMainSSL=0
BindAddress=127.0.0.1
DisableAntiFlood=1
RegistrationEnabled=1
INI
PORT=$1

cpu_ticks() {  # utime + stime of a pid, in clock ticks
  awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0
}

start_server() {
  "$DIR/KorvelSrv32" >"$DIR/server.out" 2>&1 &
  SERVER_PID=$!
  i=0
  while ! grep -q ":$(printf '%04X' "$PORT") 00000000:0000 0A" /proc/net/tcp; do
    i=$((i + 1)); [ $i -gt 100 ] && { echo "server did not start"; cat "$DIR/server.out"; exit 1; }
    sleep 0.1
  done
}

stop_server() {
  kill -TERM "$SERVER_PID"; wait "$SERVER_PID" 2>/dev/null || true; SERVER_PID=""
}

host_pid() {  # the extension host our server started, if any
  for p in $(pgrep -P "$SERVER_PID" 2>/dev/null); do
    case "$(readlink "/proc/$p/exe" 2>/dev/null)" in "$DIR/KrvExt32") echo "$p"; return;; esac
  done
}

run() {
  label=$1
  start_server
  sleep 2  # let the extension host log in
  hp=$(host_pid); h0=0; [ -n "$hp" ] && h0=$(cpu_ticks "$hp")
  echo "== $label (server pid $SERVER_PID${hp:+, plugin host pid $hp})"
  "$DIR/korvel-load" messages --port "$PORT" --connections "$USERS" --duration $((SECONDS_RUN + 120)) \
      --opt rates="$RATE" --opt seconds="$SECONDS_RUN" --opt server-pid="$SERVER_PID" $REGISTER 2>&1 | tail -n 8
  if [ -n "$hp" ]; then
    h1=$(cpu_ticks "$hp")
    echo "plugin host CPU: $(( (h1 - h0) * 100 / $(getconf CLK_TCK) / SECONDS_RUN ))% of one core (averaged over ${SECONDS_RUN} s)"
    sleep 1
    echo "archived rows while the server runs: $("$DIR/korvel-archive" --total)"
  fi
  stop_server
}

REGISTER="--opt register=1 --host-count $(( (USERS + 1) / 2 ))"
run "without the plugin"
REGISTER=""
mkdir -p "$DIR/TarvoExt" && cp -r "$DIR/extras/KrvArchive" "$DIR/TarvoExt/"
run "with KrvArchive"
rows=$("$DIR/korvel-archive" --total)
echo "archived rows: $rows ($((rows / SECONDS_RUN)) per second of load)"
grep -h "dropped\|not archived\|cannot" "$DIR"/TarvoLogs/KrvArchive.log 2>/dev/null || true

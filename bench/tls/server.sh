#!/bin/sh
# Starts a messaging server for the TLS and storm benchmarks from a fresh
# copy of a bin directory, on loopback only, and prints its pid. Stop it
# with `kill PID` (the pid that was printed, nothing else).
#
#   bench/tls/server.sh BIN_DIR WORK_DIR [ecdsa|rsa] [PLAIN_PORT] [TLS_PORT] [WEB_PORT] [WEB_TLS_PORT]
#
# Settings: BindAddress=127.0.0.1, up to 20000 clients, admin key
# bench-admin-key (registrations without the per-address limit), no anti-flood (the
# messages scenario needs it off), the TLS port with a throw-away
# certificate, the browser ports (default 17080 and 17443, for --ws).
# KORVEL_TLS_THREADS in the environment sets the handshake
# threads (default: one per core, at most four); TLS_TICKETS the session
# tickets per handshake (the server's TlsTickets, default 1).
set -eu
bin=${1:?usage: server.sh BIN_DIR WORK_DIR [ecdsa|rsa] [PLAIN_PORT] [TLS_PORT]}
work=${2:?usage: server.sh BIN_DIR WORK_DIR [ecdsa|rsa] [PLAIN_PORT] [TLS_PORT]}
kind=${3:-ecdsa}
plain=${4:-17023}
tls=${5:-17033}
web=${6:-17080}
web_tls=${7:-17443}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$work"
cp -a "$bin"/. "$work"/
"$here/make-cert.sh" "$work" "$kind" >/dev/null
cat > "$work/KorvelSrv.ini" <<INI
[Server]
BindAddress=127.0.0.1
PortMain=$plain
PortMainSSL=$tls
PortWeb=$web
PortWebSSL=$web_tls
StartMain=1
StartMainSSL=1
StartAdmin=0
MaxClientsCount=20000
DisableAntiFlood=1
CurAdminKey=bench-admin-key
TlsTickets=${TLS_TICKETS:-1}
INI
cd "$work"
./KorvelSrv32 >"$work/server.out" 2>&1 &
pid=$!
# Bounded wait for the TLS port to listen.
i=0
while [ $i -lt 300 ]; do
  if grep -qi ":$(printf '%04X' "$tls") .* 0A " /proc/net/tcp 2>/dev/null; then echo "$pid"; exit 0; fi
  if ! kill -0 "$pid" 2>/dev/null; then cat "$work/server.out" >&2; exit 1; fi
  sleep 0.1; i=$((i + 1))
done
echo "server.sh: the TLS port did not listen in 30 s" >&2
kill "$pid"
exit 1

#!/bin/sh
# Makes a throw-away self-signed certificate for a benchmark server and
# names it in the server's TarvoSsl/Certif/certif.ini.
#
#   bench/tls/make-cert.sh SERVER_DIR [ecdsa|rsa]
#
# ecdsa (the default) is a P-256 key, rsa a 2048-bit one. The key has no
# pass phrase; the directory is for a loopback benchmark only.
set -eu
dir=${1:?usage: make-cert.sh SERVER_DIR [ecdsa|rsa]}
kind=${2:-ecdsa}
certif="$dir/TarvoSsl/Certif"
mkdir -p "$certif"
case "$kind" in
  ecdsa) keyopt="-newkey ec -pkeyopt ec_paramgen_curve:P-256" ;;
  rsa)   keyopt="-newkey rsa:2048" ;;
  *) echo "make-cert.sh: kind is ecdsa or rsa" >&2; exit 2 ;;
esac
# shellcheck disable=SC2086
openssl req -x509 -nodes $keyopt -days 2 -subj "/CN=127.0.0.1" \
  -keyout "$certif/bench.key" -out "$certif/bench.crt" 2>/dev/null
chmod 600 "$certif/bench.key"
printf '[Certificate]\nCertFile=bench.crt\nPrivKeyFile=bench.key\nPrivKeyPass=\n' > "$certif/certif.ini"
chmod 600 "$certif/certif.ini"
echo "$kind certificate in $certif"

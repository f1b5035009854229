#!/bin/sh
# Pictures of the web client for the README: runs the browser end-to-end
# test (two headless Chromium windows and tarvo against a real server on
# loopback), which leaves the log-in view, a contact list and a conversation
# at desktop size (1280x800) and at phone width (390x844, *-phone.png).
#
#   tools/web-screenshots.sh [BUILD_DIR [OUTPUT_DIR]]
#
# BUILD_DIR defaults to build (build the default target there first: the
# server, tarvo and bin/Web), OUTPUT_DIR to docs/web. Needs Debian's
# chromium, chromium-driver and python3-selenium (tools/setup-deps.sh).
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build"}
out=${2:-"$root/docs/web"}

for f in "$build/bin/KorvelSrv32" "$build/bin/tarvo" "$build/bin/Web/index.html"; do
  if [ ! -e "$f" ]; then
    echo "web-screenshots: $f not found; build first (./korvel build)" >&2
    exit 1
  fi
done
mkdir -p "$out"
out=$(cd "$out" && pwd)

rm -f "$out"/*.png
status=0
KORVEL_BIN_DIR="$build/bin" KORVEL_WEB_SHOTS="$out" PYTHONDONTWRITEBYTECODE=1 \
  timeout 300 /usr/bin/python3 "$root/tests/web/web_client_test.py" EndToEndTest || status=$?
if [ "$status" -eq 77 ]; then
  echo "web-screenshots: Chromium, its driver or Selenium is missing (tools/setup-deps.sh)" >&2
  exit 1
fi
if [ "$status" -ne 0 ]; then
  echo "web-screenshots: the end-to-end test failed (status $status)" >&2
  exit "$status"
fi
ls "$out"/*.png

#!/bin/sh
# Pictures of the administration console for the README: runs the console's
# end-to-end test on a private Xvfb display with real fonts, against a real
# server on loopback, and leaves one PNG per main page in docs/console/.
#
#   tools/console-screenshots.sh [BUILD_DIR [OUTPUT_DIR]]
#
# BUILD_DIR defaults to build (console_tests must be built there), OUTPUT_DIR
# to docs/console. Needs Debian's xvfb (tools/setup-deps.sh installs it).
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build"}
out=${2:-"$root/docs/console"}
tests="$build/tests/console_tests"

if [ ! -x "$tests" ]; then
  echo "console-screenshots: $tests not found; build the console_tests target first" >&2
  exit 1
fi
command -v Xvfb >/dev/null || { echo "console-screenshots: Xvfb not installed" >&2; exit 1; }
mkdir -p "$out"
out=$(cd "$out" && pwd)

work=$(mktemp -d)
xvfb_pid=
cleanup() {
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Xvfb picks a free display itself and writes its number to the pipe it is
# given; no TCP listener, only the local socket.
mkfifo "$work/display"
Xvfb -displayfd 9 -screen 0 1280x1024x24 -nolisten tcp 9>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
# The read ends when Xvfb writes the number, with nothing when it dies, and
# after 20 s at the latest.
display=$(timeout 20 head -n 1 "$work/display" || true)
if [ -z "$display" ]; then
  echo "console-screenshots: Xvfb did not start:" >&2
  cat "$work/xvfb.log" >&2
  exit 1
fi

# The console looks for its language files beside the running program, so
# the test runs from a copy that has them, as KorvelAdm has in build/bin.
mkdir "$work/run"
cp "$tests" "$work/run/"
cp -R "$build/bin/Langs" "$work/run/Langs"

rm -f "$out"/*.png
status=0
QT_QPA_PLATFORM=xcb DISPLAY=":$display" KORVEL_CONSOLE_SHOTS="$out" \
  timeout 300 "$work/run/console_tests" --gtest_filter='ConsoleEndToEnd.*' || status=$?
if [ "$status" -ne 0 ]; then
  echo "console-screenshots: the end-to-end test failed ($status)" >&2
  exit "$status"
fi
ls "$out"/*.png

#!/bin/sh
# Installs every Debian package the build, the tests, the fuzzers and the
# benchmarks need. Idempotent and quick when everything is already present.
set -eu

PACKAGES="
  build-essential cmake ninja-build pkg-config git ccache
  clang libclang-rt-14-dev
  libasio-dev libssl-dev openssl libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libsystemd-dev systemd libpam0g-dev libpam-wrapper
  libcli11-dev nlohmann-json3-dev
  libsqlite3-dev
  dante-server tinyproxy
  libstb-dev libstrophe-dev prosody
  qt6-base-dev qt6-qpa-plugins xvfb xauth fonts-dejavu-core
  libldap-dev slapd ldap-utils
  libhttp-parser-dev node-blueimp-md5
  chromium chromium-driver python3-selenium nginx
  postgresql libpq-dev
  nats-server libnats-dev
  liburing-dev
"

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done

if [ -z "$missing" ]; then
  exit 0
fi

echo "setup: installing$missing"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
# The directory tests start their own slapd on loopback; the package must not
# set up (and start) a system directory of its own.
echo "slapd slapd/no_configuration boolean true" | $SUDO debconf-set-selections
# Tests start their own nginx on loopback; the package must not start a
# system one on port 80 when it is installed.
# Tests start their own nats-server on loopback; the refused start below
# also keeps the package's own broker (port 4222) from starting.
# Tests start their own throw-away PostgreSQL on loopback as the package's
# postgres user; the package must neither create its default cluster "main"
# (its postinst runs pg_createcluster unless createcluster.conf says not to)
# nor start a server on port 5432 (policy-rc.d below refuses the start).
if [ ! -e /etc/postgresql-common/createcluster.conf ]; then
  $SUDO mkdir -p /etc/postgresql-common
  echo "create_main_cluster = false" | $SUDO tee /etc/postgresql-common/createcluster.conf >/dev/null
elif ! grep -q '^create_main_cluster' /etc/postgresql-common/createcluster.conf; then
  echo "create_main_cluster = false" | $SUDO tee -a /etc/postgresql-common/createcluster.conf >/dev/null
fi
made_policy=""
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
  $SUDO chmod 755 /usr/sbin/policy-rc.d
  made_policy=1
fi
$SUDO apt-get update -qq
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $missing
if [ -n "$made_policy" ]; then $SUDO rm -f /usr/sbin/policy-rc.d; fi

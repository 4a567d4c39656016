#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the demo need,
# when any is missing. Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libcurl4-openssl-dev libssl-dev zlib1g-dev libcpp-httplib-dev
  rsyslog
  libsystemd-dev systemd-journal-remote
  clang libclang-rt-dev libbpf-dev
  python3 python3-psutil curl openssl tar gzip procps iproute2 util-linux bsdutils mount
  collectd-core
  postgresql netcat-openbsd
  openjdk-17-jdk-headless
  chromium
  logrotate bzip2
  dpkg-dev lintian adduser systemd init-system-helpers
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"

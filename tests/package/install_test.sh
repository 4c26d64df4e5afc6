#!/usr/bin/env bash
# Builds the Debian package from this build tree, installs it, checks the installed command and
# its man page, and removes it again. Needs root (dpkg -i).
set -euo pipefail
build=$1
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: installing a package needs root"
  exit 0
fi
if dpkg-query -W -f='${Status}' bench-client 2>/dev/null | grep -q 'install ok installed'; then
  echo "bench-client is already installed on this machine; not touching it"
  exit 1
fi
out=$(mktemp -d)
trap 'dpkg -r bench-client >/dev/null 2>&1 || true; rm -rf "$out"' EXIT
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$out" >/dev/null
deb=$(ls "$out"/bench-client_*_"$(dpkg --print-architecture)".deb)
dpkg-deb -f "$deb" Recommends | grep -q 'sysbench, fio, iperf3'
dpkg -i "$deb" >/dev/null
test -x /usr/bin/bench-client
usage=$(/usr/bin/bench-client -h 2>&1) && status=0 || status=$?
[ "$status" -eq 0 ] || { echo "bench-client -h exited $status"; exit 1; }
grep -q -- '-config-url' <<<"$usage"
man -w bench-client | grep -q '/usr/share/man/man1/bench-client.1'
test -f /usr/share/doc/bench-client/payload.schema.json
test -f /usr/share/doc/bench-client/config.example.yaml
dpkg -r bench-client >/dev/null
test ! -e /usr/bin/bench-client
echo "package installed, checked and removed: $(basename "$deb")"

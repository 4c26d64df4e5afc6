#!/usr/bin/env bash
# Packs this build tree through debian/ (scripts/make-deb), checks the package with lintian,
# installs it, checks the installed command, its man page, the systemd units and the packaged
# configuration, runs the service where systemd is PID 1, and purges it again. Needs root (dpkg -i).
set -euo pipefail
build=$1
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: installing a package needs root"
  exit 0
fi
if dpkg-query -W -f='${Status}' bench-client 2>/dev/null | grep -q 'install ok installed'; then
  echo "bench-client is already installed on this machine; not touching it"
  exit 1
fi
out=$(mktemp -d)
trap 'dpkg -P bench-client >/dev/null 2>&1 || true; rm -rf "$out"' EXIT
deb=$("$source_dir/scripts/make-deb" "$build" "$out")
dpkg-deb -f "$deb" Recommends | grep -q 'sysbench, fio, iperf3'
dpkg-deb -f "$deb" Recommends | grep -q 'wireless-tools'
dpkg-deb -f "$deb" Suggests | grep -q 'pulseaudio-utils, x11-xserver-utils'
# libcurl is linked: its dependency comes from its shlibs, with the version its symbols need.
dpkg-deb -f "$deb" Depends | grep -Eq 'libcurl4(t64)? \(>= '
# The client reads SMART and the sensors itself: their tools, which bring services, are Suggests.
for tool in smartmontools lm-sensors; do
  if dpkg-deb -f "$deb" Depends Recommends | grep -qw "$tool"; then echo "$tool recommended"; exit 1; fi
  dpkg-deb -f "$deb" Suggests | grep -qw "$tool"
done
# Neither an error nor a warning (informational tags are fine).
report=$(lintian --tag-display-limit 0 "$deb" 2>&1 | grep -v 'running with root privileges' || true)
if grep -q '^[EW]: ' <<<"$report"; then echo "lintian: $report"; exit 1; fi
dpkg -i "$deb" >/dev/null
test -x /usr/bin/bench-client
usage=$(/usr/bin/bench-client -h) && status=0 || status=$?
[ "$status" -eq 0 ] || { echo "bench-client -h exited $status"; exit 1; }
grep -q -- '-config-url' <<<"$usage"
man -w bench-client | grep -q '/usr/share/man/man1/bench-client.1'
test -f /usr/share/doc/bench-client/payload.schema.json
test -f /usr/share/doc/bench-client/config.example.yaml
# No conffile, so that no upgrade can stop at a prompt: the defaults are under /usr/share, the
# operator's settings in config.d.
if dpkg-query --control-show bench-client conffiles 2>/dev/null | grep -q .; then
  echo "conffiles: $(dpkg-query --control-show bench-client conffiles)"; exit 1
fi
test -f /usr/share/bench-client/config.yaml
test -d /etc/bench-client/config.d
if grep -q '^ *url:' /usr/share/bench-client/config.yaml; then echo "a packaged backend URL"; exit 1; fi
test -f /usr/share/doc/bench-client/copyright
test -f /usr/share/doc/bench-client/changelog.gz
# Maintainer scripts: systemd re-reads the units on install and upgrade; remove stops the timers
# (whether they are enabled is kept until purge); purge removes what the runs left.
dpkg-query --control-show bench-client postinst | grep -q 'daemon-reload'
dpkg-query --control-show bench-client prerm | grep -q 'deb-systemd-invoke stop bench-client.timer'
if dpkg-query --control-show bench-client prerm | grep -q 'deb-systemd-helper disable'; then
  echo "remove forgets the enabled timers"; exit 1
fi
test -x /usr/libexec/bench-client/migrate-config
test "$(stat -c %a /var/lib/bench-client)" = 700
dpkg-query --control-show bench-client postrm | grep -q 'rm -rf /var/lib/bench-client'
# The installed units, with the binary and the man page they name in place.
systemd-analyze verify /lib/systemd/system/bench-client{,-send}.{service,timer}

if [ "$(cat /proc/1/comm)" = systemd ]; then
  # A backend on loopback that records the request's Authorization header.
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  python3 - "$port" "$out/auth" <<'PY' &
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers["Content-Length"]))
        open(sys.argv[2], "w").write(self.headers["Authorization"])
        self.send_response(201); self.end_headers()
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), H).handle_request()
PY
  server=$!
  printf 'runtime: {max_total_runtime_s: 60}\nbackend: {url: "http://127.0.0.1:%s/api/benchmark"}\n' \
    "$port" >/etc/bench-client/config.d/50-test.yaml
  printf 'tok-service-run\n' >/etc/bench-client/token
  chmod 600 /etc/bench-client/token
  systemctl daemon-reload
  systemctl start bench-client.service
  wait "$server"
  test "$(cat "$out/auth")" = "Bearer tok-service-run"
  test -f /var/lib/bench-client/bench_payload_last.json
else
  echo "skipped the service run: systemd is not PID 1 here (PID 1 is $(cat /proc/1/comm))"
fi

# What runs leave behind, and the operator's token: purge takes them.
mkdir -p /var/lib/bench-client
printf '{}' >/var/lib/bench-client/bench_payload_last.json
install -m 600 /dev/null /etc/bench-client/token
rm -f /etc/bench-client/config.d/50-test.yaml
dpkg -r bench-client >/dev/null
test -e /etc/bench-client/token
dpkg -P bench-client >/dev/null
test ! -e /usr/bin/bench-client
test ! -e /etc/bench-client
test ! -e /var/lib/bench-client
echo "package installed, checked and removed: $(basename "$deb")"

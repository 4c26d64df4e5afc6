#!/usr/bin/env bash
# The package on a booted Debian: a minimal root of RELEASE (this machine's own by default;
# mmdebstrap, from this machine's Debian mirror, cached under /var/cache/bench-client-nspawn) boots
# under systemd-nspawn with systemd as PID 1; the package (DEB, else the one packed from BUILD_DIR)
# is installed there and its service runs against a backend and an iperf3 server on this machine's
# loopback (the container shares its network).
#   nspawn_test.sh BUILD_DIR [RELEASE [DEB]]
# Checks: the unit's exposure, a full run that succeeds with the bearer received, a failing
# benchmark's WARN at priority warning, the reload on upgrade, and remove then purge leaving
# nothing. Skips (77) where it cannot boot a container.
set -euo pipefail
trap 'echo "failed at line $LINENO: $BASH_COMMAND" >&2' ERR
build=$1
release=${2:-$(. /etc/os-release && echo "$VERSION_CODENAME")}
deb=${3:-}
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
skip() { echo "skipped: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "booting a container needs root"
for tool in systemd-nspawn mmdebstrap nsenter python3 iperf3; do
  command -v "$tool" >/dev/null || skip "no $tool"
done

work=$(mktemp -d /var/tmp/bench-nspawn.XXXXXX)
machine=bench-client-test-$$
nspawn_pid='' backend_pid='' iperf_pid='' leader=''
cleanup() {
  for pid in $backend_pid $iperf_pid; do kill "$pid" 2>/dev/null || true; done
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    # SIGTERM asks the container's systemd to halt; SIGKILL if it does not within 30 s.
    kill -TERM "$nspawn_pid" 2>/dev/null || true
    for _ in $(seq 60); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.5; done
    kill -KILL "$nspawn_pid" 2>/dev/null || true
    wait "$nspawn_pid" 2>/dev/null || true
  fi
  # A killed nspawn leaves its container's PID 1 running under the host's init: killing that
  # init ends every process of the container's PID namespace.
  if [ -n "$leader" ] && [ "$(ps -o comm= -p "$leader" 2>/dev/null)" = systemd ]; then
    kill -KILL "$leader" 2>/dev/null || true
  fi
  rmdir "/run/systemd/nspawn/propagate/$machine" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

[ -n "$deb" ] || deb=$("$source_dir/scripts/make-deb" "$build" "$work/deb")
# The root: systemd, the package's libraries (its Depends, as this release names them) and the
# tools of a full run, nothing else. Cached by package list and apt lines; built under a lock so
# that parallel runs build it once.
depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/:any//; s/ //g' |
  grep . | paste -sd, -)
packages=systemd,dbus,$depends,sysbench,fio,iperf3,iputils-ping,smartmontools,dmidecode,lm-sensors
mirrors=()
mapfile -t mirrors < <("$source_dir/scripts/release-root" sources "$release")
[ ${#mirrors[@]} -gt 0 ] && [ -n "${mirrors[0]}" ] || skip "no Debian mirror in this machine's apt sources"
key=$( (echo "$release $packages"; printf '%s\n' "${mirrors[@]}"; dpkg --print-architecture) |
  sha256sum | cut -c1-16)
cache=/var/cache/bench-client-nspawn
mkdir -p "$cache"
tarball=$cache/root-$key.tar
partial=$cache/root-$key.partial.tar  # mmdebstrap picks the format by the extension
(
  flock 9
  if [ ! -f "$tarball" ]; then
    # mmdebstrap must not hold the lock's descriptor (nor those a test runner left open).
    mmdebstrap --quiet --variant=apt --include="$packages" "$release" "$partial" "${mirrors[@]}" \
      >"$work/mmdebstrap.log" 2>&1 9>&- || { tail -20 "$work/mmdebstrap.log"; rm -f "$partial"; exit 1; }
    mv "$partial" "$tarball"
  fi
) 9>"$cache/.lock"
mkdir "$work/root"
tar -C "$work/root" -xf "$tarball"
cp "$deb" "$work/root/root/"

# Boot. --register=no --keep-unit: no machined, and no scope to create where PID 1 is not systemd.
# Two CPUs at most: the benchmarks inside must not starve the rest of the suite.
cpus=0-$(($(nproc) > 1 ? 1 : 0))
systemd-nspawn --quiet --register=no --keep-unit --machine="$machine" -D "$work/root" -b \
  --console=passive --cpu-affinity="$cpus" >"$work/boot.log" 2>&1 &
nspawn_pid=$!
leader=''
for _ in $(seq 100); do
  leader=$(ps -o pid=,comm= --ppid "$nspawn_pid" 2>/dev/null | awk '$2 == "systemd" { print $1 }' || true)
  [ -n "$leader" ] && break
  kill -0 "$nspawn_pid" 2>/dev/null || break
  sleep 0.2
done
[ -n "$leader" ] || skip "systemd-nspawn cannot boot here: $(tail -3 "$work/boot.log" | tr '\n' ' ')"
inside() { nsenter -t "$leader" -a "$@"; }
# Until its manager answers (its socket appears a moment after PID 1 starts) and has booted.
state=''
for _ in $(seq 360); do
  state=$(inside systemctl is-system-running 2>&1 || true)
  case "$state" in
    running | degraded | maintenance | stopping | offline) break ;;
  esac
  sleep 0.5
done
case "$state" in
  running | degraded) ;;
  *) skip "the container's systemd did not come up ($state): $(tail -3 "$work/boot.log" | tr '\n' ' ')" ;;
esac

inside dpkg -i "/root/$(basename "$deb")" >/dev/null
exposure=$(inside systemd-analyze security --no-pager bench-client.service 2>&1 |
  sed -n 's/.*Overall exposure level for bench-client.service: \([0-9.]*\).*/\1/p')
echo "exposure: $exposure"
python3 -c "import sys; sys.exit(0 if float('$exposure') <= 5.0 else 1)" ||
  { echo "exposure $exposure above 5.0"; exit 1; }
test "$(inside systemctl show -P FixedRandomDelay bench-client.timer)" = yes

# A backend that records each request's Authorization and User-Agent, and an iperf3 server.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
port=$(free_port)
iperf_port=$(free_port)
closed_port=$(free_port)
python3 - "$port" "$work/requests" <<'PY' &
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers["Content-Length"]))
        with open(sys.argv[2], "a") as f:
            f.write("%s|%s\n" % (self.headers["Authorization"], self.headers["User-Agent"]))
        self.send_response(201)
        self.end_headers()
    def log_message(self, *args):
        pass
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
PY
backend_pid=$!
iperf3 -s -B 127.0.0.1 -p "$iperf_port" >/dev/null 2>&1 &
iperf_pid=$!
for _ in $(seq 50); do
  python3 -c "import socket,sys; socket.create_connection(('127.0.0.1', $port), 1)" 2>/dev/null && break
  sleep 0.1
done

configure() {  # cpu memory disk network-port
  cat >"$work/root/etc/bench-client/config.yaml" <<EOF
runtime: {max_total_runtime_s: 300, temp_dir: "/var/tmp"}
backend: {url: "http://127.0.0.1:$port/api/benchmark"}
payload: {dir: "."}
benchmarks:
  weights: {cpu: 0.4, memory: 0.2, disk: 0.2, network: 0.2}
  cpu_sysbench: {enabled: $1}
  memory_sysbench: {enabled: $2}
  disk_fio: {enabled: $3}
  network_iperf3: {enabled: true, server: "127.0.0.1", port: $4, params: {duration_s: 2}}
EOF
}
install -m 600 /dev/null "$work/root/etc/bench-client/token"
printf 'tok-booted\n' >"$work/root/etc/bench-client/token"

# A full run, in the sandbox as shipped.
configure true true true "$iperf_port"
inside systemctl start bench-client.service || true
result=$(inside systemctl show -P Result bench-client.service)
[ "$result" = success ] || {
  echo "full run: Result=$result"
  inside journalctl -u bench-client --no-pager -o cat | tail -30
  exit 1
}
test "$(cat "$work/requests")" = "Bearer tok-booted|bench-client/1.0.2"
test "$(stat -c %a "$work/root/var/lib/bench-client")" = 700
test "$(stat -c %a "$work/root/var/lib/bench-client/bench_payload_last.json")" = 600
if inside journalctl -u bench-client --no-pager -o cat | grep -q '^WARN: Benchmark'; then
  echo "full run: a benchmark lacks figures"
  inside journalctl -u bench-client --no-pager -o cat | tail -30
  exit 1
fi

# A failing benchmark (iperf3 refused): status 4, its WARN at priority warning, info lines not.
configure false false false "$closed_port"
since=$(inside date '+%Y-%m-%d %H:%M:%S')
sleep 1
inside systemctl start bench-client.service 2>/dev/null || true
test "$(inside systemctl show -P ExecMainStatus bench-client.service)" = 4
warnings=$(inside journalctl -u bench-client --since "$since" -p warning --no-pager -o cat)
grep -q '^WARN: Benchmark Réseau : aucun chiffre' <<<"$warnings" ||
  { echo "no WARN at priority warning: $warnings"; exit 1; }
if grep -q '^\[1/6\]\|^INFO: ' <<<"$warnings"; then echo "info lines as warnings: $warnings"; exit 1; fi

# An upgrade reloads the units: a unit changed on disk is read again (where this release keeps it).
unit=$work/root$(inside systemctl show -P FragmentPath bench-client.service)
echo '# changed' >>"$unit"
inside systemctl daemon-reload
echo '# changed again' >>"$unit"
test "$(inside systemctl show -P NeedDaemonReload bench-client.service 2>/dev/null)" = yes
inside dpkg -i "/root/$(basename "$deb")" >/dev/null
test "$(inside systemctl show -P NeedDaemonReload bench-client.service)" = no

# Remove: the enabled timer stopped and disabled. Purge: nothing of the client left.
inside systemctl enable --now bench-client.timer >/dev/null 2>&1
test "$(inside systemctl is-active bench-client.timer)" = active
inside touch /var/lib/systemd/timers/stamp-bench-client.timer
inside dpkg -r bench-client >/dev/null
test "$(inside systemctl is-active bench-client.timer || true)" != active
test ! -e "$work/root/etc/systemd/system/timers.target.wants/bench-client.timer"
inside dpkg -P bench-client >/dev/null
left=$(inside find / \( -path /proc -o -path /sys -o -path /dev -o -path /root \) -prune \
  -o -name '*bench-client*' -print)
[ -z "$left" ] || { echo "left after purge: $left"; exit 1; }
echo "booted test passed: exposure $exposure"

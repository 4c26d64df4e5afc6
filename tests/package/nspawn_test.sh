#!/usr/bin/env bash
# The package on a booted Debian: a minimal root of RELEASE (this machine's own by default;
# mmdebstrap, from this machine's Debian mirror, cached under /var/cache/bench-client-nspawn) boots
# under systemd-nspawn with systemd as PID 1; the package (DEB, else the one packed from BUILD_DIR)
# is installed there and its services run against a backend and an iperf3 server on this
# machine's loopback (the container shares its network).
#   nspawn_test.sh BUILD_DIR [RELEASE [DEB]]
# One boot for the whole life of a fleet machine: the real 1.0.2 (built from its tree in git
# history, tests/package/previous_deb.sh) with an edited conffile and its timer enabled, an
# unattended upgrade to this package (what the operator changed becomes a drop-in, the timers keep
# running), the units' exposure and memory bound, a full run with the token from its file, a
# failing benchmark's WARN at priority warning, a run without a URL, -check-config, a run with the
# backend down whose document waits where -list-queued finds it from any directory and the send
# service delivers later (-status, state.json and node-exporter's textfile following the outage
# and its recovery, the weekly unit's failure cleared once its document is delivered), a second
# unattended upgrade whose changed packaged default acts on the migrated machine, remove then
# install keeping the timers as they were, purge leaving nothing, and the Ansible playbook of
# deploy/ansible on the clean machine (a drop-in refused before it takes its place, the token
# never readable by another user, a first run started). Skips (77) where it cannot boot a
# container or build 1.0.2; a part whose client feature is not built yet says so and is left out.
set -euo pipefail
trap 'echo "failed at line $LINENO: $BASH_COMMAND" >&2' ERR
build=$1
release=${2:-$(. /etc/os-release && echo "$VERSION_CODENAME")}
deb=${3:-}
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
skip() { echo "skipped: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "booting a container needs root"
for tool in systemd-nspawn mmdebstrap nsenter python3 iperf3 openssl; do
  command -v "$tool" >/dev/null || skip "no $tool"
done

# A container's mounts need a private mount namespace (none without CAP_SYS_ADMIN: Docker's).
unshare --mount true 2>/dev/null || skip "no private mount namespaces here (CAP_SYS_ADMIN)"
if [ -n "$deb" ] && [ ! -f "$deb" ]; then
  [ -f "$(dirname "$deb")/build-skipped" ] && skip "no package $deb: its build was skipped"
  echo "no package $deb, though its build did not skip" >&2
  exit 1
fi

work=$(mktemp -d /var/tmp/bench-nspawn.XXXXXX)
machine=bench-client-test-$$
nspawn_pid='' backend_pid='' iperf_pid='' tls_pid='' reader_pids='' leader=''
cleanup() {
  for pid in $backend_pid $iperf_pid $tls_pid $reader_pids; do kill "$pid" 2>/dev/null || true; done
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
# 1.0.2 as a fleet has it installed, built on bookworm (once; cached).
previous_deb=$("$source_dir/tests/package/previous_deb.sh") || {
  status=$?
  [ "$status" -eq 77 ] && skip "1.0.2 cannot be built here"
  exit "$status"
}
# The root: systemd, the package's libraries (its Depends, as this release names them) and the
# tools of a full run, nothing else. Cached by package list and apt lines; built under a lock so
# that parallel runs build it once.
depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/:any//; s/ //g' |
  grep . | paste -sd, -)
packages=systemd,dbus,$depends,sysbench,fio,iperf3,iputils-ping,smartmontools,dmidecode,lm-sensors
# The playbook's run: ansible-core, its apt module's bindings, and sudo for its become.
packages+=,ansible-core,python3-apt,sudo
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
    # mmdebstrap must not hold the lock's descriptor (nor those a test runner left open); it
    # unpacks the root in its TMPDIR, which goes on the disk (/tmp may be a small tmpfs).
    TMPDIR=$work mmdebstrap --quiet --variant=apt --include="$packages" "$release" "$partial" "${mirrors[@]}" \
      >"$work/mmdebstrap.log" 2>&1 9>&- || {
      # The cause (apt's "Err:" and "E:" lines, dpkg's, a full disk) is often far above the end.
      echo "mmdebstrap failed for $release; its errors, then its last lines:"
      grep -E -A1 '^(E: |Err:)|No space left|dpkg: error' "$work/mmdebstrap.log" | cut -c1-400 | head -20 || true
      echo "..."
      tail -20 "$work/mmdebstrap.log" | cut -c1-400
      rm -f "$partial"
      exit 1
    }
    mv "$partial" "$tarball"
  fi
) 9>"$cache/.lock"
mkdir "$work/root"
tar -C "$work/root" -xf "$tarball"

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


# The packages: this tree's, the previous release (1.0.2) and a higher version. The package's
# version adds the release (~deb13u1) to the client's.
version=$(dpkg-deb -f "$deb" Version)
client_version=${version%%~deb*}
previous=1.0.2
dpkg --compare-versions "$version" gt "$previous" || { echo "$version is not above $previous"; exit 1; }
# dpkg-deb -R's tree back into a package, with its md5sums made again.
pack() {  # tree deb
  (cd "$1" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z |
    xargs -0r md5sum) >"$1/DEBIAN/md5sums"
  dpkg-deb --root-owner-group -b "$1" "$2" >/dev/null
}
# On bookworm, the real package. Elsewhere (1.0.2 never built for trixie, a machine there came
# from bookworm), its files and maintainer scripts around this build's binary, with its Depends.
if [ "$release" = bookworm ]; then
  cp "$previous_deb" "$work/root/root/previous.deb"
else
  dpkg-deb -R "$previous_deb" "$work/prev"
  dpkg-deb -R "$deb" "$work/this"
  cp "$work/this/usr/bin/bench-client" "$work/prev/usr/bin/bench-client"
  this_depends=$(dpkg-deb -f "$deb" Depends)
  sed -i "s/^Depends: .*/Depends: $this_depends/" "$work/prev/DEBIAN/control"
  pack "$work/prev" "$work/root/root/previous.deb"
fi
# The next version changes a packaged default.
next=$version+test1
dpkg-deb -R "$deb" "$work/next"
sed -i "s/^Version: .*/Version: $next/" "$work/next/DEBIAN/control"
sed -i 's/^  max_total_runtime_s: 480 /  max_total_runtime_s: 470 /' \
  "$work/next/usr/share/bench-client/config.yaml"
grep -q 'max_total_runtime_s: 470' "$work/next/usr/share/bench-client/config.yaml"
pack "$work/next" "$work/root/root/next.deb"
cp "$deb" "$work/root/root/current.deb"
mkdir "$work/root/root/ansible"
cp "$source_dir/deploy/ansible/"*.yml "$work/root/root/ansible/"

# What this build of the client can do yet: a part that needs a missing option is left out.
client_help=$("$build/bench-client" -h 2>&1 || true)
has() { grep -q -- "$1" <<<"$client_help"; }
left_out=()
leave_out() { echo "left out until the client has $1: $2"; left_out+=("$1"); }

# A backend on loopback that records each request (Authorization, User-Agent, Idempotency-Key,
# the body's collected_at and sha256) and answers 201; it can be taken down and brought back on
# the same port. An iperf3 server for the full run.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
port=$(free_port)
iperf_port=$(free_port)
closed_port=$(free_port)
backend_up() {
  python3 - "$port" "$work/requests" <<'PY' &
import hashlib, http.server, json, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        try:
            collected = json.loads(body).get("collected_at", "")
        except ValueError:
            collected = ""
        with open(sys.argv[2], "a") as f:
            f.write("%s|%s|%s|%s|%s\n" % (self.headers["Authorization"], self.headers["User-Agent"],
                                           self.headers.get("Idempotency-Key", ""), collected,
                                           hashlib.sha256(body).hexdigest()))
        self.send_response(201)
        self.end_headers()
    def log_message(self, *args):
        pass
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
PY
  backend_pid=$!
  for _ in $(seq 50); do
    python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 1)" 2>/dev/null && return
    sleep 0.1
  done
  echo "the backend did not come up"
  exit 1
}
backend_down() { kill "$backend_pid"; wait "$backend_pid" 2>/dev/null || true; backend_pid=''; }
: >"$work/requests"
backend_up
iperf3 -s -B 127.0.0.1 -p "$iperf_port" >/dev/null 2>&1 &
iperf_pid=$!

# A fleet's PKI made here (a CA, the backend's certificate for 127.0.0.1, the machine's client
# certificate) and a backend on HTTPS that requires that client certificate, recording the
# certificate's name and the Authorization of each POST.
tls=$work/tls
mkdir "$tls"
(
  cd "$tls"
  umask 077
  key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$1" 2>/dev/null; }
  key ca.key
  openssl req -x509 -new -key ca.key -out ca.pem -days 2 -subj /CN=fleet-ca
  printf 'subjectAltName=IP:127.0.0.1\n' >server.ext
  printf 'extendedKeyUsage=clientAuth\n' >client.ext
  serial=1
  for name in server client; do
    key "$name.key"
    openssl req -new -key "$name.key" -out "$name.csr" -subj "/CN=$name"
    openssl x509 -req -in "$name.csr" -CA ca.pem -CAkey ca.key -set_serial $((serial++)) -days 2 \
      -extfile "$name.ext" -out "$name.pem" 2>/dev/null
  done
)
tls_port=$(free_port)
: >"$work/tls-requests"
python3 - "$tls_port" "$tls" "$work/tls-requests" <<'PY' &
import http.server, ssl, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers["Content-Length"]))
        subject = dict(x[0] for x in self.connection.getpeercert()["subject"])
        with open(sys.argv[3], "a") as f:
            f.write("%s|%s\n" % (subject.get("commonName", ""), self.headers["Authorization"]))
        self.send_response(201)
        self.end_headers()
    def log_message(self, *args):
        pass
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[2] + "/server.pem", sys.argv[2] + "/server.key")
ctx.load_verify_locations(sys.argv[2] + "/ca.pem")
ctx.verify_mode = ssl.CERT_REQUIRED
server = http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), H)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
server.serve_forever()
PY
tls_pid=$!

etc=$work/root/etc/bench-client
outbox=$work/root/var/lib/bench-client/outbox
config_args=(-config /usr/share/bench-client/config.yaml -config-dir /etc/bench-client/config.d)
# An unattended upgrade: no terminal, nothing on standard input, no dpkg option answering for it.
unattended() {
  inside env DEBIAN_FRONTEND=noninteractive dpkg -i "/root/$1" </dev/null >"$work/dpkg.log" 2>&1 ||
    { cat "$work/dpkg.log"; echo "dpkg -i $1 failed"; exit 1; }
}
timer_running() {  # active, with a next elapse
  test "$(inside systemctl show -P ActiveState "$1")" = active || { echo "$1 not active"; exit 1; }
  test -n "$(inside systemctl show -P NextElapseUSecRealtime "$1")" ||
    { echo "$1 has no next elapse"; exit 1; }
}
started() { inside systemctl show -P InvocationID "$1"; }  # empty while never started
status_of() { inside systemctl show -P ExecMainStatus "$1"; }
# The lines of the unit's last run.
last_run_journal() {
  inside journalctl _SYSTEMD_INVOCATION_ID="$(started "$1")" --no-pager -o cat "${@:2}"
}

# 1.0.2 as a fleet has it: its conffile edited (backend, the iperf3 port, the weights), a token,
# the timer on. Some keys are rewritten with 1.0.2's own values, in another layout.
inside dpkg -i /root/previous.deb >/dev/null
test "$(inside dpkg-query -W -f='${Version}' bench-client)" = "$previous"
cat >"$etc/config.yaml" <<EOF
runtime: {max_total_runtime_s: 480, temp_dir: "/var/tmp"}
backend:
  url: "http://127.0.0.1:$port/api/benchmark"
  outbox: {enabled: true}
payload: {dir: "."}
benchmarks:
  weights: {cpu: 0.4, memory: 0.2, disk: 0.2, network: 0.2}
  cpu_sysbench: {enabled: true}
  memory_sysbench: {enabled: true}
  disk_fio: {enabled: true}
  network_iperf3: {enabled: true, server: "127.0.0.1", port: $iperf_port, params: {duration_s: 2}}
EOF
cp "$etc/config.yaml" "$work/edited.yaml"
install -m 600 /dev/null "$etc/token"
printf 'tok-booted\n' >"$etc/token"
inside systemctl enable --now bench-client.timer >/dev/null 2>&1

# The upgrade to this package: what was changed is the first drop-in, with nothing of 1.0.2's
# defaults (its payload.dir "." and deadline among them), the whole file beside it; no conffile
# is left to prompt about, the enabled timer runs on and brings the send timer with it, and no
# service was started.
unattended current.deb
test ! -e "$etc/config.yaml"
cmp "$work/edited.yaml" "$etc/config.yaml.dpkg-bak"
migrated=$(grep -v '^#' "$etc/config.d/00-config.yaml")
expected="backend:
  url: \"http://127.0.0.1:$port/api/benchmark\"
benchmarks:
  weights:
    network: 0.2
  network_iperf3:
    enabled: true
    server: \"127.0.0.1\"
    port: $iperf_port
    params:
      duration_s: 2"
[ "$migrated" = "$expected" ] || { echo "migrated drop-in:"; echo "$migrated"; exit 1; }
test "$(stat -c '%a %U' "$etc/config.d/00-config.yaml")" = '644 root'
cp "$etc/config.d/00-config.yaml" "$work/migrated.yaml"
timer_running bench-client.timer
timer_running bench-client-send.timer
test "$(inside systemctl is-enabled bench-client-send.timer)" = enabled
test -z "$(started bench-client.service)" || { echo "the upgrade started the service"; exit 1; }
test -z "$(started bench-client-send.service)" || { echo "the upgrade started the send service"; exit 1; }
test "$(inside systemctl show -P FixedRandomDelay bench-client.timer)" = yes

exposures=''
for unit in bench-client.service bench-client-send.service; do
  exposure=$(inside systemd-analyze security --no-pager "$unit" 2>&1 |
    sed -n "s/.*Overall exposure level for $unit: \([0-9.]*\).*/\1/p")
  python3 -c "import sys; sys.exit(0 if float('$exposure') <= 5.0 else 1)" ||
    { echo "$unit: exposure $exposure above 5.0"; exit 1; }
  exposures+=" $unit $exposure"
done
echo "exposure:$exposures"
# The full runs below pass under the services' memory bound (2 GiB).
for unit in bench-client.service bench-client-send.service; do
  test "$(inside systemctl show -P MemoryMax "$unit")" = 2147483648 ||
    { echo "$unit: no MemoryMax"; exit 1; }
done

if ! has -config-dir; then
  leave_out -config-dir "every service run (the units read the drop-ins)"
else
  # A full run, in the sandbox as shipped, with the migrated settings and a drop-in that names
  # another token file.
  install -m 600 /dev/null "$etc/fleet-token"
  printf 'tok-dropin\n' >"$etc/fleet-token"
  printf 'backend:\n  auth: {token_file: "/etc/bench-client/fleet-token"}\n' >"$etc/config.d/10-token.yaml"
  inside systemctl start bench-client.service || true
  result=$(inside systemctl show -P Result bench-client.service)
  [ "$result" = success ] || {
    echo "full run: Result=$result"
    inside journalctl -u bench-client --no-pager -o cat | tail -30
    exit 1
  }
  test "$(cut -d'|' -f1,2 "$work/requests")" = "Bearer tok-dropin|bench-client/$client_version"
  rm "$etc/config.d/10-token.yaml" "$etc/fleet-token"
  test "$(stat -c %a "$work/root/var/lib/bench-client")" = 700
  test "$(stat -c %a "$work/root/var/lib/bench-client/bench_payload_last.json")" = 600
  if inside journalctl -u bench-client --no-pager -o cat | grep -q '^WARN: Benchmark'; then
    echo "full run: a benchmark lacks figures"
    inside journalctl -u bench-client --no-pager -o cat | tail -30
    exit 1
  fi

  # A failing benchmark (iperf3 refused): status 4, its WARN at priority warning, info lines not.
  cat >"$etc/config.d/50-test.yaml" <<EOF
benchmarks:
  cpu_sysbench: {enabled: false}
  memory_sysbench: {enabled: false}
  disk_fio: {enabled: false}
  network_iperf3: {port: $closed_port, ports: [$closed_port]}
EOF
  inside systemctl start bench-client.service 2>/dev/null || true
  test "$(status_of bench-client.service)" = 4
  warnings=$(last_run_journal bench-client.service -p warning)
  grep -q '^WARN: Benchmark Réseau : aucun chiffre' <<<"$warnings" ||
    { echo "no WARN at priority warning: $warnings"; exit 1; }
  if grep -q '^\[1/6\]\|^INFO: ' <<<"$warnings"; then echo "info lines as warnings: $warnings"; exit 1; fi

  # Without a URL (the packaged defaults and a drop-in that names none): one FATAL line naming
  # where to write it, status 1, nothing collected or sent.
  mv "$etc/config.d/00-config.yaml" "$work/root/root/00-config.yaml"
  : >"$work/requests"
  inside systemctl start bench-client.service 2>/dev/null || true
  test "$(status_of bench-client.service)" = 1
  fatal=$(last_run_journal bench-client.service | grep '^FATAL: ' || true)
  grep -q '/etc/bench-client/config.d' <<<"$fatal" ||
    { echo "no FATAL line naming config.d: $fatal"; exit 1; }
  if last_run_journal bench-client.service | grep -q '^\[2/6\]'; then
    echo "a run without a URL collected"
    exit 1
  fi
  test ! -s "$work/requests"
  mv "$work/root/root/00-config.yaml" "$etc/config.d/00-config.yaml"
fi

if ! has -check-config; then
  leave_out -check-config "-check-config on a good and a bad drop-in"
else
  # The merged values with the file each comes from, status 0; a range error in a drop-in, 1.
  out=$(inside bench-client "${config_args[@]}" -check-config 2>&1) ||
    { echo "-check-config on good drop-ins failed: $out"; exit 1; }
  grep -q '00-config.yaml' <<<"$out" || { echo "-check-config names no drop-in: $out"; exit 1; }
  if grep -q 'tok-booted' <<<"$out"; then echo "-check-config shows the token"; exit 1; fi
  printf 'benchmarks:\n  network_iperf3: {port: 99999}\n' >"$etc/config.d/90-bad.yaml"
  if out=$(inside bench-client "${config_args[@]}" -check-config 2>&1); then
    echo "-check-config took a port of 99999: $out"
    exit 1
  fi
  grep -q '99999' <<<"$out" || { echo "-check-config does not say what is wrong: $out"; exit 1; }
  rm "$etc/config.d/90-bad.yaml"
fi

if ! has -send-queued || ! has -config-dir; then
  leave_out -send-queued "the send service delivering what waited while the backend was down"
else
  # The backend down for one run: the document waits in the outbox (status 3 under -strict). With
  # the backend back, the send service delivers it, the same bytes under the same key; once the
  # outbox is empty systemd skips that service.
  printf 'backend:\n  http: {retries: 0}\nbenchmarks:\n  network_iperf3: {enabled: false}\n' \
    >"$etc/config.d/60-backend-down.yaml"
  # The delivery state follows the outage and its recovery: -status (-json) and node-exporter's
  # textfile, whose directory is there as prometheus-node-exporter makes it.
  prom=$work/root/var/lib/prometheus/node-exporter/bench-client.prom
  has -status && inside mkdir -p /var/lib/prometheus/node-exporter
  delivery_state() {  # EXPECTED_STATUS: -status -json's object, after checking its status
    local json status=0
    json=$(inside bench-client "${config_args[@]}" -status -json 2>/dev/null) || status=$?
    [ "$status" = "$1" ] || { echo "-status exited $status, not $1: $json"; exit 1; }
    printf '%s\n' "$json"
  }
  field() {  # JSON KEY: the value, empty for null
    python3 -c 'import json, sys; v = json.loads(sys.argv[1]).get(sys.argv[2]); print("" if v is None else v)' "$1" "$2"
  }
  metric() { sed -n "s/^$1 //p" "$prom"; }
  backend_down
  : >"$work/requests"
  inside systemctl start bench-client.service 2>/dev/null || true
  test "$(status_of bench-client.service)" = 3
  queued=$(ls "$outbox")
  [ "$(wc -l <<<"$queued")" -eq 1 ] || { echo "outbox: $queued"; exit 1; }
  key=$(grep -oE '[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}' <<<"$queued")
  collected=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1])).get("collected_at", ""))' \
    "$outbox/$queued")
  digest=$(sha256sum "$outbox/$queued" | cut -d' ' -f1)
  if has -list-queued; then
    # The same answer from any directory (the packaged payload.dir is absolute): the service's
    # state directory, root's home, /tmp.
    for dir in /var/lib/bench-client /root /tmp; do
      listed=$(inside env -C "$dir" bench-client "${config_args[@]}" -list-queued -strict 2>&1 || true)
      grep -q "$key" <<<"$listed" || { echo "-list-queued from $dir does not list $key: $listed"; exit 1; }
    done
  fi
  if has -status; then
    state=$(delivery_state 3)
    test "$(field "$state" queued)" = 1
    test "$(field "$state" last_run_status)" = 3
    test -n "$(field "$state" oldest_queued_at)"
    [ "$(field "$state" last_delivery_key)" != "$key" ] || { echo "undelivered $key as delivered"; exit 1; }
    test "$(stat -c %a "$work/root/var/lib/bench-client/state.json")" = 600
    test "$(metric bench_client_queued_documents)" = 1
    test "$(metric bench_client_last_run_status)" = 3
    test "$(inside systemctl is-failed bench-client.service || true)" = failed
  fi
  backend_up
  inside systemctl start bench-client-send.service
  test "$(inside systemctl show -P Result bench-client-send.service)" = success
  test "$(cut -d'|' -f1,3,5 "$work/requests")" = "Bearer tok-booted|$key|$digest"
  if [ -z "$collected" ]; then
    leave_out collected_at "the queued document's time of measurement"
  else
    test "$(cut -d'|' -f4 "$work/requests")" = "$collected"
  fi
  test -z "$(ls "$outbox")"
  if has -status; then
    state=$(delivery_state 0)
    test "$(field "$state" queued)" = 0
    test "$(field "$state" last_delivery_key)" = "$key"
    test -z "$(field "$state" oldest_queued_at)"
    test "$(metric bench_client_queued_documents)" = 0
    [ -n "$(metric bench_client_last_delivery_timestamp_seconds | awk '$1 > 0')" ]
    # The weekly unit failed for a document that is now delivered: no longer failed.
    test "$(inside systemctl is-failed bench-client.service || true)" != failed ||
      { echo "the weekly unit is still failed once its document is delivered"; exit 1; }
  fi
  inside systemctl start bench-client-send.service
  test "$(inside systemctl show -P ConditionResult bench-client-send.service)" = no
  test "$(wc -l <"$work/requests")" -eq 1
  rm "$etc/config.d/60-backend-down.yaml"
fi
rm -f "$etc/config.d/50-test.yaml"

# A second unattended upgrade, whose packaged default changed: no prompt, both timers running, no
# service started, the drop-in untouched, and the new default acting on this migrated machine.
# Installed again with the send timer disabled, that one stays off while the weekly one runs on.
invocation=$(started bench-client.service)
unattended next.deb
test "$(inside dpkg-query -W -f='${Version}' bench-client)" = "$next"
grep -q 'max_total_runtime_s: 470' "$work/root/usr/share/bench-client/config.yaml"
cmp "$work/migrated.yaml" "$etc/config.d/00-config.yaml"
if has -check-config; then
  merged=$(inside bench-client "${config_args[@]}" -check-config 2>&1 || true)
  grep -q '^runtime.max_total_runtime_s = 470 ' <<<"$merged" ||
    { echo "the new packaged deadline does not act on the migrated machine: $merged"; exit 1; }
fi
timer_running bench-client.timer
timer_running bench-client-send.timer
test "$(started bench-client.service)" = "$invocation" || { echo "the upgrade started the service"; exit 1; }
inside systemctl disable --now bench-client-send.timer >/dev/null 2>&1
unattended next.deb
timer_running bench-client.timer
test "$(inside systemctl show -P ActiveState bench-client-send.timer)" = inactive
test "$(inside systemctl is-enabled bench-client-send.timer || true)" = disabled

# An upgrade reloads the units: a unit changed on disk is read again (where this release keeps it).
unit=$work/root$(inside systemctl show -P FragmentPath bench-client.service)
echo '# changed' >>"$unit"
inside systemctl daemon-reload
echo '# changed again' >>"$unit"
test "$(inside systemctl show -P NeedDaemonReload bench-client.service 2>/dev/null)" = yes
unattended next.deb
test "$(inside systemctl show -P NeedDaemonReload bench-client.service)" = no

# Remove: both timers stopped. Install again: each timer as it was (the weekly one enabled and
# running, the send one off). Purge forgets them: installed after it, neither is enabled. Purged
# again: nothing of the client left.
inside touch /var/lib/systemd/timers/stamp-bench-client.timer
inside dpkg -r bench-client >/dev/null
for timer in bench-client.timer bench-client-send.timer; do
  test "$(inside systemctl is-active "$timer" || true)" != active ||
    { echo "$timer still active after remove"; exit 1; }
done
unattended next.deb
test "$(inside systemctl is-enabled bench-client.timer)" = enabled ||
  { echo "remove then install: the weekly timer is no longer enabled"; exit 1; }
timer_running bench-client.timer
test "$(inside systemctl is-enabled bench-client-send.timer || true)" = disabled
test "$(inside systemctl show -P ActiveState bench-client-send.timer)" = inactive
inside dpkg -P bench-client >/dev/null
unattended next.deb
for timer in bench-client.timer bench-client-send.timer; do
  test "$(inside systemctl is-enabled "$timer" || true)" = disabled ||
    { echo "$timer enabled after purge and install"; exit 1; }
  test "$(inside systemctl show -P ActiveState "$timer")" = inactive
done
inside dpkg -P bench-client >/dev/null
nothing_left() {
  local left
  left=$(inside find / \( -path /proc -o -path /sys -o -path /dev -o -path /root \) -prune \
    -o -name '*bench-client*' -print)
  [ -z "$left" ] || { echo "left after purge: $left"; exit 1; }
}
nothing_left

# README's fleet recipe as shipped, on the clean machine. The playbook installs the package and
# writes the token and the drop-in; a drop-in that fails the client's check never takes its place
# (the play stops before the timers, showing the check's ERROR line alone); a good one is written
# 0600, the configuration checked, both timers started and a first run started at once. All the
# while two readers loop over /etc/bench-client as another user (a window of microseconds is not
# caught every time by one): the token and the machine's TLS key must never reach them. The
# drop-in names the fleet's CA, certificate and key, and the first run delivers through them to
# the backend that requires the certificate. An operator's drop-in of its own keeps that first
# run short.
mkdir -p "$etc/config.d"
printf '%s\n' 'benchmarks:' '  cpu_sysbench: {enabled: false}' '  memory_sysbench: {enabled: false}' \
  '  disk_fio: {enabled: false}' '  network_iperf3: {params: {duration_s: 1}}' \
  >"$etc/config.d/40-quick.yaml"
playbook_vars() {  # FILE IPERF3_PORT
  cat >"$work/root/root/ansible/$1" <<EOF
bench_client_deb: /root/current.deb
bench_client_backend_url: "https://127.0.0.1:$tls_port/api/benchmark"
bench_client_token: tok-ansible-secret
bench_client_iperf3_server: "127.0.0.1"
bench_client_iperf3_ports: [$2]
bench_client_tls_ca: |
$(sed 's/^/  /' "$tls/ca.pem")
bench_client_tls_cert: |
$(sed 's/^/  /' "$tls/client.pem")
bench_client_tls_key: |
$(sed 's/^/  /' "$tls/client.key")
EOF
}
playbook_vars vars.yml "$iperf_port"
playbook_vars bad-vars.yml 99999
playbook() {  # VARS LOG
  inside ansible-playbook -c local -i localhost, /root/ansible/bench-client.yml \
    -e @"/root/ansible/$1" >"$work/$2" 2>&1
}
if ! has -check-config; then
  leave_out -check-config "the playbook's check of the configuration"
  sed -i '/- name: Check the merged configuration/,/changed_when: false/d' \
    "$work/root/root/ansible/bench-client.yml"
fi
if ! has -drop-in; then
  leave_out -drop-in "the playbook's check of its drop-in before it takes its place"
  sed -i '/^        validate: >-$/,/validate %s$/d' "$work/root/root/ansible/bench-client.yml"
fi
inside rm -f /var/tmp/bench-reader-stop
reader() {
  inside setpriv --reuid=nobody --regid=nogroup --clear-groups python3 -c '
import os
# The token tried in a tight loop (a window of a few microseconds is enough), the directories
# listed now and then for the temporary files of the writers.
hits, names, turn = set(), [], 0
while True:
    if turn % 2000 == 0:
        if os.path.exists("/var/tmp/bench-reader-stop"):
            break
        names = []
        for d in ("/etc/bench-client", "/etc/bench-client/config.d", "/etc/bench-client/tls"):
            try:
                names += [os.path.join(d, n) for n in os.listdir(d)]
            except OSError:
                pass
    turn += 1
    for path in ["/etc/bench-client/token", "/etc/bench-client/tls/client.key"] + (
            names if turn % 50 == 0 else []):
        try:
            fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        except OSError:
            continue
        try:
            data = os.read(fd, 65536)
            if b"tok-ansible-secret" in data or b"PRIVATE KEY" in data:
                hits.add(path)
        except OSError:
            pass
        os.close(fd)
print(" ".join(sorted(hits)))
'
}
for i in 1 2; do
  reader >"$work/reader.$i.out" 2>&1 &
  reader_pids+=" $!"
done
# The service may still be known from the runs before the purge: a run started by the playbook
# is one with another invocation.
invocation=$(started bench-client.service)
if has -drop-in; then
  if playbook bad-vars.yml ansible-bad.log; then
    echo "the playbook took a drop-in that fails the check"; cat "$work/ansible-bad.log"; exit 1
  fi
  grep -q 'ERROR: .*99999' "$work/ansible-bad.log" ||
    { echo "the failed check does not show its error"; cat "$work/ansible-bad.log"; exit 1; }
  if grep -q 'backend.url = \|max_total_runtime_s = ' "$work/ansible-bad.log"; then
    echo "the failed check shows every value"; cat "$work/ansible-bad.log"; exit 1
  fi
  test ! -e "$etc/config.d/50-fleet.yaml" || { echo "the refused drop-in took its place"; exit 1; }
  test -z "$(find "$etc" -name '.ansible*')" || { echo "the playbook left temporary files"; exit 1; }
  for timer in bench-client.timer bench-client-send.timer; do
    test "$(inside systemctl is-enabled "$timer" || true)" = disabled ||
      { echo "$timer enabled by a refused deployment"; exit 1; }
  done
  test "$(started bench-client.service)" = "$invocation" ||
    { echo "a refused deployment started a run"; exit 1; }
fi
: >"$work/requests"
playbook vars.yml ansible.log || { cat "$work/ansible.log"; exit 1; }
inside touch /var/tmp/bench-reader-stop
for pid in $reader_pids; do wait "$pid" || true; done
reader_pids=''
inside rm -f /var/tmp/bench-reader-stop
read_by_others=$(cat "$work"/reader.*.out)
[ -z "$read_by_others" ] ||
  { echo "another user read the token or the key during the playbook: $read_by_others"; exit 1; }
if grep -q 'tok-ansible-secret' "$work"/ansible*.log; then echo "the playbook showed the token"; exit 1; fi
if grep -q 'PRIVATE KEY' "$work"/ansible*.log; then echo "the playbook showed the key"; exit 1; fi
grep -q 'failed=0' "$work/ansible.log"
test "$(inside dpkg-query -W -f='${Version}' bench-client)" = "$version"
test "$(cat "$etc/token")" = tok-ansible-secret
test "$(stat -c '%a %U' "$etc/token")" = '600 root'
test "$(stat -c '%a %U' "$etc/config.d/50-fleet.yaml")" = '600 root'
grep -qx "  url: \"https://127.0.0.1:$tls_port/api/benchmark\"" "$etc/config.d/50-fleet.yaml"
grep -qx '    client_key: "/etc/bench-client/tls/client.key"' "$etc/config.d/50-fleet.yaml"
test "$(stat -c '%a %U' "$etc/tls" "$etc/tls/ca.pem" "$etc/tls/client.pem" "$etc/tls/client.key")" = \
  "$(printf '%s\n' '700 root' '644 root' '644 root' '600 root')"
cmp "$etc/tls/client.key" "$tls/client.key"
grep -qx "    port: $iperf_port" "$etc/config.d/50-fleet.yaml"
grep -qx "    ports: \[$iperf_port\]" "$etc/config.d/50-fleet.yaml"
for timer in bench-client.timer bench-client-send.timer; do
  test "$(inside systemctl is-enabled "$timer")" = enabled
  timer_running "$timer"
done
# The first run, started without waiting for it: its document arrives now, not in a week.
[ "$(started bench-client.service)" != "$invocation" ] || { echo "the playbook started no run"; exit 1; }
for _ in $(seq 300); do
  case "$(inside systemctl show -P ActiveState bench-client.service)" in
    activating | active | deactivating) sleep 1 ;;
    *) break ;;
  esac
done
test "$(inside systemctl show -P Result bench-client.service)" = success ||
  { echo "the first run failed"; last_run_journal bench-client.service | tail -20; exit 1; }
test "$(cat "$work/tls-requests")" = "client|Bearer tok-ansible-secret" ||
  { echo "the first run did not deliver through the client certificate"; exit 1; }
inside dpkg -P bench-client >/dev/null
# The operator's drop-ins outlive a purge.
rm "$etc/config.d/50-fleet.yaml" "$etc/config.d/40-quick.yaml"
rm -r "$etc/tls"
rmdir "$etc/config.d" "$etc"
nothing_left
missing=''
[ ${#left_out[@]} -eq 0 ] || missing=$(printf '%s\n' "${left_out[@]}" | sort -u | tr '\n' ' ')
echo "booted test passed:$exposures${missing:+; left out until the client has: $missing}"

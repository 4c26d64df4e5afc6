#!/usr/bin/env bash
# The upgrade from 1.0.x keeps only what the operator changed in /etc/bench-client/config.yaml:
# the helper the postinst runs, on a table of edited files, and its drop-in read by the client
# with the packaged defaults as a service run reads them.
#   migrate_test.sh MIGRATE_CONFIG CLIENT SOURCE_DIR
set -euo pipefail
migrate=$1 client=$2 source_dir=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
shipped=$source_dir/packaging/config-1.0.x.yaml
failures=0
# case NAME EXPECTED: the helper's output for the file on standard input.
case_() {
  local name=$1 expected=$2 got
  cat >"$work/edited.yaml"
  got=$("$migrate" "$work/edited.yaml") || { echo "$name: exit $?"; failures=$((failures + 1)); return; }
  if [ "$got" != "$expected" ]; then
    echo "$name: got"; echo "$got"; echo "expected"; echo "$expected"
    failures=$((failures + 1))
  fi
}

# Only comments and layout changed: nothing to keep (an empty mapping, which reads as no key).
sed 's/^# .*/# edited comment/; s/  # .*$//' "$shipped" | case_ comments-only '{}'

# Flow style and quoting aside, the values that differ; a key 1.0.x did not ship, whole; the
# network section, changed, kept as written (its server with it, though that one is 1.0.x's).
case_ changed-values 'runtime:
  max_total_runtime_s: 300
backend:
  url: "http://127.0.0.1:4444/api/benchmark"
  auth:
    token_file: "/etc/bench-client/fleet token"
payload:
  dir: copies
benchmarks:
  weights:
    network: 0.2
  network_iperf3:
    enabled: true
    server: "127.0.0.1"
    port: 5555
    params:
      duration_s: 2' <<'YAML'
runtime: {max_total_runtime_s: 300, temp_dir: "/var/tmp"}
backend:
  url: "http://127.0.0.1:4444/api/benchmark"
  auth: {token_file: "/etc/bench-client/fleet token"}
  outbox: {enabled: true, max_documents: "20"}
payload: {dir: copies, prefix: bench_payload_}
raw_info: {include: [lscpu, lsblk, dmidecode]}
benchmarks:
  weights: {cpu: 0.4, memory: 0.2, disk: 0.2, network: 0.2}
  cpu_sysbench: {enabled: true}
  network_iperf3: {enabled: true, server: "127.0.0.1", port: 5555, params: {duration_s: 2}}
YAML

# A list replaced whole; a switch turned off; text that needs quotes, and a quoted number, stay
# strings; aliases expanded.
case_ lists-and-quoting 'logging:
  capture_raw_output: false
raw_info:
  include: [lscpu, "dmi: decode #1", "5"]
benchmarks:
  disk_fio:
    enabled: false' <<'YAML'
logging:
  capture_raw_output: &off false
raw_info:
  include: [lscpu, 'dmi: decode #1', "5"]
benchmarks:
  disk_fio:
    enabled: *off
YAML

# What the helper cannot read is left to the postinst (which keeps the file whole): status 1.
for bad in '[1, 2]' 'backend: {url: "unterminated' ''; do
  printf '%s' "$bad" >"$work/bad.yaml"
  if "$migrate" "$work/bad.yaml" >/dev/null 2>&1; then
    echo "took a file that is not a mapping: $bad"; failures=$((failures + 1))
  fi
done

# The drop-in it writes is read by the client over the packaged defaults: the changed values act,
# the packaged ones for the rest (the absolute payload directory among them).
mkdir "$work/config.d" "$work/etc"
printf 'tok\n' >"$work/etc/token"
chmod 600 "$work/etc/token"
cat >"$work/edited.yaml" <<YAML
runtime: {max_total_runtime_s: 300}
backend: {url: "http://127.0.0.1:4444/api/benchmark", auth: {token_file: "$work/etc/token"}}
payload: {dir: "."}
YAML
"$migrate" "$work/edited.yaml" >"$work/config.d/00-config.yaml"
out=$("$client" -config "$source_dir/packaging/config.yaml" -config-dir "$work/config.d" -check-config 2>&1) ||
  { echo "the migrated drop-in does not check: $out"; failures=$((failures + 1)); }
for line in 'runtime.max_total_runtime_s = 300' 'payload.dir = "/var/lib/bench-client"' \
  'backend.url = "http://127.0.0.1:4444/api/benchmark"'; do
  grep -qF "$line" <<<"$out" || { echo "no '$line' in: $out"; failures=$((failures + 1)); }
done
[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "migration checked"

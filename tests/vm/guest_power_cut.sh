#!/bin/busybox sh
# First process of the power-cut machine. benchvm.mode=cut: the client sends one document to a
# loopback backend that reads the first attempt and never answers; once the attempt has arrived
# the guest hands it to the host on the second serial port, and the host kills QEMU (the guest's
# page cache goes, as in a power cut). benchvm.mode=after: the next boot on the same disk hands
# over what the outbox holds, runs -send-queued against a backend that takes the document, and
# hands over what that backend received and what the outbox holds afterwards.
/bin/busybox mkdir -p /bbin
/bin/busybox --install -s /bbin
export PATH=/bbin
mkdir -p /proc /sys /dev /tmp /run /data
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev

say() { echo "benchvm: $*" > /dev/console; }
off() { sync; poweroff -f; echo o > /proc/sysrq-trigger; sleep 30; }
port=/dev/ttyS1
# Files under /out go to the host as a base64 tar archive between two marker lines.
hand_over() {
  {
    echo "BENCHVM-BEGIN"
    tar -cf - out | base64
    echo "$1"
  } > "$port"
}

if grep -q 'benchvm.mode=probe' /proc/cmdline; then
  say "BENCHVM-PROBE-OK"
  off
fi

while read -r mod; do
  case "$mod" in
    @wait-*) i=0; while [ $i -lt 200 ] && ! [ -e "/sys/block/${mod#@wait-}" ]; do sleep 0.1; i=$((i + 1)); done ;;
    *) insmod $mod 2> /tmp/insmod.err || say "insmod $mod: $(cat /tmp/insmod.err)" ;;
  esac
done < /etc/benchvm/modules
mount -t ext4 /dev/vda /data || { say "mount /dev/vda failed"; off; }
ip link set lo up
hostname benchvm-guest
mkdir -p /out

# The backend, one connection on the guest's loopback: reads the request (the header lines, then
# Content-Length bytes) into /tmp/request, then holds it (BACKEND=hold) or answers 201.
cat > /bin/backend.sh <<'SH'
#!/bin/busybox sh
len=0
: > /tmp/request.head
while IFS= read -r line; do
  line=$(printf '%s' "$line" | tr -d '\r')
  echo "$line" >> /tmp/request.head
  [ -z "$line" ] && break
  case "$line" in
    [Cc]ontent-[Ll]ength:*) len=$(echo "${line#*:}" | tr -d ' ') ;;
  esac
done
head -c "$len" > /tmp/request.body
touch /tmp/request.done
if [ "$BACKEND" = hold ]; then
  sleep 600
fi
printf 'HTTP/1.1 201 Created\r\nContent-Length: 0\r\nConnection: close\r\n\r\n'
SH
chmod 755 /bin/backend.sh

run_client() {
  (cd /data/run && env -i PATH=/usr/bin:/bbin API_TOKEN=vm-test HOME=/root \
    /usr/bin/bench-client "$@" > "/out/client_stdout$suffix.txt" 2>&1)
}

if grep -q 'benchvm.mode=cut' /proc/cmdline; then
  mkdir -p /data/run
  cat > /data/run/config.yaml <<'YAML'
config_version: 1
runtime:
  max_total_runtime_s: 120
backend:
  url: "http://127.0.0.1:8080/api/benchmark"
  http: {retries: 0, timeout_s: 600}
  outbox: {enabled: true}
logging:
  capture_raw_output: false
payload:
  dir: "/data/run"
benchmarks:
  enabled: false
  cpu_sysbench: {enabled: false}
  memory_sysbench: {enabled: false}
  disk_fio: {enabled: false}
  network_iperf3: {enabled: false}
YAML
  # Everything before the run is on the disk: only what the client writes is at stake.
  sync
  BACKEND=hold nc -l -p 8080 -e /bin/backend.sh &
  sleep 0.2
  suffix=_cut run_client &
  i=0
  while ! [ -e /tmp/request.done ] && [ $i -lt 1200 ]; do usleep 20000; i=$((i + 1)); done
  cp /tmp/request.head /out/attempt.head 2> /dev/null
  cp /tmp/request.body /out/attempt.body 2> /dev/null
  # The host kills the machine at this line: nothing is synced from here on.
  hand_over BENCHVM-ATTEMPT
  sleep 600
fi

# The boot after the cut.
mkdir -p /out/outbox_before /out/outbox_after
cp -a /data/run/outbox/. /out/outbox_before/ 2> /dev/null
ls -la /data/run/outbox > /out/outbox_before.ls 2>&1
nc -l -p 8080 -e /bin/backend.sh &
sleep 0.2
suffix=_send run_client -send-queued -strict
echo $? > /out/send_status.txt
cp /tmp/request.head /out/resend.head 2> /dev/null
cp /tmp/request.body /out/resend.body 2> /dev/null
cp -a /data/run/outbox/. /out/outbox_after/ 2> /dev/null
hand_over BENCHVM-END
off

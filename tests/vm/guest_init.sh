#!/bin/busybox sh
# First process of the emulated machine: loads the drivers, mounts the test partitions, runs the
# client and the reference tools, and sends everything they printed to the host over the second
# serial port as a base64 tar archive between two marker lines. Then it powers the machine off.
/bin/busybox mkdir -p /bbin
/bin/busybox --install -s /bbin
export PATH=/bbin
mkdir -p /proc /sys /dev /tmp /run /out
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev

say() { echo "benchvm: $*" > /dev/console; }
off() { sync; poweroff -f; echo o > /proc/sysrq-trigger; sleep 30; }

if grep -q 'benchvm.mode=probe' /proc/cmdline; then
  say "BENCHVM-PROBE-OK"
  off
fi

# The host lists the modules in dependency order, each with its parameters.
wait_for() {
  i=0
  while [ $i -lt 200 ] && ! [ -e "$1" ]; do sleep 0.1; i=$((i + 1)); done
}
while read -r mod; do
  case "$mod" in
    @wait-*) wait_for "/sys/block/${mod#@wait-}" ;;
    # Unquoted: the path, then the module's parameters.
    *) insmod $mod 2> /tmp/insmod.err || say "insmod $mod: $(cat /tmp/insmod.err)" ;;
  esac
done < /etc/benchvm/modules

# The disks the host counted in /etc/benchvm/disks (three without it: one NVMe namespace and two
# SCSI-layer disks, SATA and SCSI), probed asynchronously.
disks=$(cat /etc/benchvm/disks 2>/dev/null || echo 3)
i=0
while [ $i -lt 300 ]; do
  n=$(ls /sys/block | grep -c -E '^(nvme[0-9]+n[0-9]+|sd[a-z]+)$')
  [ "$n" -ge "$disks" ] && [ -e /dev/nvme0n1p2 ] && break
  sleep 0.1
  i=$((i + 1))
done
say "block devices: $(ls /sys/block | tr '\n' ' ')"

hostname benchvm-guest
ip link set lo up

# The SATA disk is the sd disk whose SCSI vendor is ATA; its first partition is mounted too.
mkdir -p /mnt/nvme-data /mnt/nvme-logs /mnt/sata
mount -t ext4 /dev/nvme0n1p1 /mnt/nvme-data || say "mount nvme0n1p1 failed"
mount -t ext4 /dev/nvme0n1p2 /mnt/nvme-logs || say "mount nvme0n1p2 failed"
for d in /sys/block/sd*; do
  if grep -q '^ATA' "$d/device/vendor"; then
    mount -t ext4 "/dev/$(basename "$d")1" /mnt/sata || say "mount $(basename "$d")1 failed"
  fi
done
echo hello > /mnt/nvme-data/hello.txt
sync

# The client: benchmarks off, a loopback backend where nothing listens.
mkdir -p /run/client
cat > /run/client/config.yaml <<'YAML'
config_version: 1
runtime:
  max_total_runtime_s: 120
  temp_dir: "/tmp"
backend:
  url: "http://127.0.0.1:9/api/benchmark"
logging:
  capture_raw_output: false
payload:
  dir: "/out"
  prefix: "bench_payload_"
benchmarks:
  enabled: false
  weights: {cpu: 0.4, memory: 0.2, disk: 0.2, network: 0.1, gpu: 0.1}
  cpu_sysbench: {enabled: false}
  memory_sysbench: {enabled: false}
  disk_fio: {enabled: false}
  network_iperf3: {enabled: false}
YAML
# Runs the client once; $1 is appended to the names of its outputs.
run_client() {
  say "running the client$1"
  # A hanging client is killed, so that the tools' outputs still reach the host.
  (cd /run/client && timeout -s KILL 60 env -i PATH=/usr/sbin:/usr/bin API_TOKEN=vm-test \
    HOME=/root /usr/bin/bench-client -debug > "/out/client_stdout$1.txt" 2> "/out/client_stderr$1.txt")
  echo $? > "/out/client_status$1.txt"
  mv /run/client/debug.log "/out/client_debug$1.log" 2>/dev/null
  for f in /run/client/bench_payload_*.json /out/bench_payload_*.json; do
    [ -f "$f" ] && mv "$f" "/out/payload$1.json"
  done
  say "client exited with $(cat "/out/client_status$1.txt")"
}
run_client ""

# The reference tools, with the real binaries first on PATH.
export PATH=/usr/sbin:/usr/bin:/bbin
dmidecode > /out/dmidecode.txt 2>&1
mkdir -p /out/dmi
cp /sys/firmware/dmi/tables/smbios_entry_point /sys/firmware/dmi/tables/DMI /out/dmi/
lscpu > /out/lscpu.txt 2>&1
lscpu -p=CPU,CORE,SOCKET,CLUSTER > /out/lscpu_p.txt 2>&1
for t in /sys/devices/system/cpu/cpu[0-9]*/topology; do
  echo "$(basename "$(dirname "$t")") $(cat "$t/physical_package_id") $(cat "$t/cluster_id" 2>/dev/null) $(cat "$t/core_id")"
done > /out/cpu_topology.txt
cp /proc/cpuinfo /out/cpuinfo.txt
cp /proc/meminfo /out/meminfo.txt
for c in /sys/devices/system/cpu/cpu0/cache/index*; do
  echo "$(basename "$c") $(cat "$c/level") $(cat "$c/type") $(cat "$c/size")"
done > /out/cpu0_cache.txt
lsblk -J > /out/lsblk.json 2>&1
lsblk -J -b -o NAME,TYPE,TRAN,VENDOR,MODEL,SERIAL,SIZE > /out/lsblk_bytes.json 2>&1
for d in /sys/block/nvme* /sys/block/sd*; do
  n=$(basename "$d")
  smartctl -a -j "/dev/$n" > "/out/smartctl_$n.json" 2>&1
  # The same queries with the raw buffers the drive answered, in hex.
  smartctl -r ioctl,2 -a "/dev/$n" > "/out/smartctl_raw_$n.txt" 2>&1
  for f in queue/rotational device/vendor device/model removable size; do
    [ -f "$d/$f" ] && echo "$n $f $(cat "$d/$f")"
  done >> /out/sysfs_block.txt
done
cp /proc/1/mountinfo /out/mountinfo.txt
for m in /mnt/nvme-data /mnt/nvme-logs /mnt/sata; do
  stat -f -c '%n %s %b %f %a' "$m"
done > /out/statfs.txt

# The scsi_debug disk (x86 machine) once more with a failure predicted: the exceptions mode
# page's TEST bit. The client reads it first, so it also meets the UNIT ATTENTION that the mode
# change leaves; then smartctl.
for d in /sys/block/sd*; do
  n=$(basename "$d")
  if grep -q "^scsi_debug" "$d/device/model" && command -v sdparm > /dev/null; then
    sdparm --set=MRIE=6,TEST=1 "/dev/$n" > /out/sdparm.txt 2>&1
    run_client _failing
    smartctl -a -j "/dev/$n" > "/out/smartctl_${n}_failing.json" 2>&1
  fi
done
dmesg > /out/dmesg.txt

say "sending results"
cd /
{
  echo "BENCHVM-BEGIN"
  tar -cf - out | base64
  echo "BENCHVM-END"
} > "$(cat /etc/benchvm/results_port 2>/dev/null || echo /dev/ttyS1)"
off

"""The checks of the emulated arm64 machine: the x86 machine's checks of memory, board, BIOS,
disks, partitions and the document (tests/vm/compare.py), and the processor checked the ARM way.
"""

import json
from pathlib import Path

import compare
from compare import Check


def lscpu_parsable(text):
    """Rows of `lscpu -p=CPU,CORE,SOCKET,CLUSTER` as lists of texts."""
    return [line.split(",") for line in text.splitlines() if line and not line.startswith("#")]


def check_cpu(p, out, dmi):
    cpu = p["hardware"]["cpu"]
    lscpu = (out / "lscpu.txt").read_text()
    kv = compare.key_values(lscpu)
    rows = lscpu_parsable((out / "lscpu_p.txt").read_text())
    proc = next((s["fields"] for s in dmi if s["type"] == 4), {})
    # QEMU's firmware tables describe the cache levels without sizes: the entries are there,
    # their size files empty.
    sums = {}
    for line in (out / "cpu0_cache.txt").read_text().splitlines():
        _, level, _, *size = line.split()
        sums[int(level)] = sums.get(int(level), 0) + int(size[0].rstrip("K") if size else 0)
    # "cpuN package cluster core"
    topology = [line.split() for line in (out / "cpu_topology.txt").read_text().splitlines()]
    return [
        Check("cpu.vendor = lscpu Vendor ID", kv.get("Vendor ID"), cpu["vendor"]),
        Check("cpu.model = lscpu Model name", kv.get("Model name"), cpu["model"]),
        Check("cpu.cores = distinct lscpu cores", len({r[1] for r in rows}), cpu["cores"]),
        Check("cpu.threads = lscpu CPU(s)", int(kv["CPU(s)"]), cpu["threads"]),
        Check("cpu.flags = lscpu Flags", kv.get("Flags", "").split(), cpu["flags"]),
        Check("cpu.microarchitecture = lscpu Model name", kv.get("Model name"),
              cpu["microarchitecture"], "the part names the core design"),
        # No cpufreq and no clock in /proc/cpuinfo: the firmware's processor structure.
        Check("cpu.base_freq_ghz = dmidecode Current Speed",
              compare.dmi_speed(proc.get("Current Speed")) / 1000, cpu["base_freq_ghz"],
              "SMBIOS type 4"),
        Check("cpu.max_freq_ghz = dmidecode Max Speed",
              compare.dmi_speed(proc.get("Max Speed")) / 1000, cpu["max_freq_ghz"],
              "SMBIOS type 4"),
        Check("cpu.cache_l1_kb", sums.get(1, 0), cpu["cache_l1_kb"], "cpu0 sysfs cache sums"),
        Check("cpu.cache_l2_kb", sums.get(2, 0), cpu["cache_l2_kb"], "cpu0 sysfs cache sums"),
        Check("cpu.cache_l3_kb", sums.get(3, 0), cpu["cache_l3_kb"], "cpu0 sysfs cache sums"),
        Check("machine: 4 processors in 2 clusters of sysfs topology", (4, 2),
              (len(topology), len({t[2] for t in topology if len(t) == 4}))),
    ]


def compare_all(out, disks_cfg, nvme_warning):
    out = Path(out)
    checks = compare.check_run(out, Path(__file__).resolve().parents[2])
    if not (out / "payload.json").exists():
        return checks
    p = json.loads((out / "payload.json").read_text())
    dmi = compare.dmidecode_sections((out / "dmidecode.txt").read_text())
    mounts = compare.block_mounts((out / "mountinfo.txt").read_text())
    statfs = {}
    for line in (out / "statfs.txt").read_text().splitlines():
        name, *nums = line.split()
        statfs[name] = [int(x) for x in nums]
    checks += check_cpu(p, out, dmi)
    checks += compare.check_memory(p, dmi, (out / "meminfo.txt").read_text())
    checks += compare.check_motherboard(p, dmi)
    checks += compare.check_storage(p, out, disks_cfg, nvme_warning, mounts)
    checks += compare.check_partitions(p, mounts, statfs)
    arch = p["hardware"]["os"].get("architecture") if p["hardware"].get("os") else None
    checks.append(Check("os.architecture = uname -m", "aarch64", arch))
    return checks
